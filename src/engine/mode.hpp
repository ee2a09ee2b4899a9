// Mode: the sampling mode of a generator with its parameters, built from the constructor's text.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace gapforge::engine {

struct Gm {
  double mean = 0.5;  // where a column's Gaussian is centred, as a fraction of its sorted values
  double var = 0.0;   // `variance`: not squared, the factor of a column's range that gives sigma
};
struct Max {};
struct Min {};
struct Block {
  double max_width = 0.5;
  double max_height = 0.5;
};
struct Blob {
  std::uint32_t count = 3;
};

// The variant index is the mode's tag: GM 0, MAX 1, MIN 2, BLOCK 3, BLOB 4.
using Mode = std::variant<Gm, Max, Min, Block, Blob>;

// Absent = not passed (or None). The explicit initialisers let callers name only what was passed
// ({.mean = 0.2}) without -Wmissing-field-initializers.
struct ModeArgs {
  std::optional<double> mean = std::nullopt;
  std::optional<double> variance = std::nullopt;
  std::optional<std::pair<double, double>> block_size = std::nullopt;
  std::optional<std::uint32_t> n_blobs = std::nullopt;
};

struct ModeError {
  std::string message;
};

struct BuiltMode {
  Mode mode;
  std::vector<std::string> warnings;  // to be issued in this order
};

// `lowered` is the full Unicode lower-casing of `as_passed` (done by the caller, which has the
// interpreter's tables). The error message quotes `as_passed`.
std::expected<BuiltMode, ModeError> make_mode(std::string_view as_passed, std::string_view lowered,
                                              const ModeArgs& args);

// "GM", "MAX", "MIN", "BLOCK", "BLOB".
const char* mode_name(const Mode& mode) noexcept;

// The part of a repr between the brackets: the mean for GM, "MAX", "MIN", "Blocks(w, h)", "Blobs(n)".
std::string mode_repr(const Mode& mode);

}  // namespace gapforge::engine
