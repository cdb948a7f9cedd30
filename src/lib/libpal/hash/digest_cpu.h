// Which digest transforms the processor can run; asked once.
#pragma once

// True when the SHA extensions (with SSE4.1) are there and not turned off.
bool digest_use_sha_ext();

// Test seam: non-zero makes SHA-1 and SHA-256 take their portable transforms.
void pl_digest_force_portable(int on);
