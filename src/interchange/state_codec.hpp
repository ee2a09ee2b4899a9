// The Encoder's state bytes: an optional EncodingInfo and the StringEncoding, written with
// fixed-width little-endian integers and no header. Plain C++. Writing sizes the output first and
// allocates once; reading allocates only for bytes that are actually present.
#pragma once

#include "engine/context.hpp"
#include "interchange/encoding_info.hpp"

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace gapforge::interchange {

// `poll` (in the three functions that take one) is called every few thousand entries, so that a
// caller can stop the work on a large state (Ctrl-C); an exception from it ends the call.

// Exact number of bytes encode_state() produces.
std::size_t state_size(const std::optional<EncodingInfo>& info, const engine::Poll& poll = {});

// Writes exactly state_size(info) bytes to `out`.
void write_state(const std::optional<EncodingInfo>& info, char* out, const engine::Poll& poll = {});

std::string encode_state(const std::optional<EncodingInfo>& info);

// Reads a state; bytes after it are ignored. The error is the cause shown to the user, for example
// "io error: unexpected end of file" or "tag for enum is not valid, found 2".
std::expected<std::optional<EncodingInfo>, std::string> decode_state(std::string_view bytes,
                                                                     const engine::Poll& poll = {});

// Checks that `text` is UTF-8; the error reads "invalid utf-8 sequence of {n} bytes from index {i}"
// or "incomplete utf-8 byte sequence from index {i}".
std::expected<void, std::string> check_utf8(std::string_view text);

}  // namespace gapforge::interchange
