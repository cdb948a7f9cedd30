// Owners of the string containers: str_buf, str_vector, str_map, str_array
// and the pipeline streams made by their _new functions (released with their
// _free), and a str_vector that lives in place (str_vector_init on a
// variable, str_vector_exit at the end of the scope).
#pragma once

#include <memory>

#include "libpal/memory/unique.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/str_map.h"
#include "libpal/string/str_vector.h"

using str_buf_ptr = std::unique_ptr<str_buf, pl_closer<str_buf_free>>;
using str_vector_ptr = std::unique_ptr<str_vector, pl_closer<str_vector_free>>;
using str_map_ptr = std::unique_ptr<str_map, pl_closer<str_map_free>>;
using str_array_ptr = std::unique_ptr<str_array, pl_closer<str_array_free>>;
using pipe_reader_ptr = std::unique_ptr<pipe_reader, pl_closer<pipe_reader_free>>;
using pipe_writer_ptr = std::unique_ptr<pipe_writer, pl_closer<pipe_writer_free>>;

// Holds a str_vector variable: str_vector_exit(&v) when the holder goes.
//     str_vector parts;
//     str_vector_init(&parts, 0);
//     const str_vector_in_place hold(&parts);
using str_vector_in_place = std::unique_ptr<str_vector, pl_closer<str_vector_exit>>;
