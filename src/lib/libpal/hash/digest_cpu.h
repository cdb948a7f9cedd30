// Which digest transforms the processor can run; asked once.
#pragma once

// True when the SHA extensions (with SSE4.1) are there and not turned off.
bool digest_use_sha_ext();

// True while the test seam below is on.
bool digest_portable_forced();

// Test seam: non-zero makes SHA-1, SHA-256 and SHA-512 take their portable transforms.
void pl_digest_force_portable(int on);
