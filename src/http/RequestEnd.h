#pragma once

#include <cstdint>

// Takes the bytes of one receive and their count. Returns true only when they are exactly
// one whole request head, ended by its empty line and followed by nothing, of a GET or
// HEAD without a body (no Content-Length, no Transfer-Encoding): after such a request a
// client sends nothing until it has read the reply. Returns false in every other case, in
// which the client may still send bytes. Does not fail.
bool IsWholeRequestWithoutBody(const char* data, std::int32_t length);
