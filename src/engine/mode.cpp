// Building a Mode from the constructor's mode text and optional parameters, and its names for
// reprs. Constant time apart from the message texts.
#include "engine/mode.hpp"

#include "engine/number_format.hpp"

namespace gapforge::engine {
namespace {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

}  // namespace

std::expected<BuiltMode, ModeError> make_mode(std::string_view as_passed, std::string_view lowered,
                                              const ModeArgs& args) {
  Mode mode;
  if (lowered == "gm") {
    mode = Gm{args.mean.value_or(0.5), args.variance.value_or(0.0)};
  } else if (lowered == "max") {
    mode = Max{};
  } else if (lowered == "min") {
    mode = Min{};
  } else if (lowered == "block") {
    const auto size = args.block_size.value_or(std::pair{0.5, 0.5});
    mode = Block{size.first, size.second};
  } else if (lowered == "blob") {
    mode = Blob{args.n_blobs.value_or(3u)};
  } else {
    // The text as the user wrote it, not lower-cased; the misspelling is part of the message.
    return std::unexpected(ModeError{"Unknown mode parameter: " + std::string(as_passed) +
                                     " (Alloed: [\"GM\", \"MAX\", \"MIN\", \"BLOCK\", \"BLOB\"])"});
  }

  BuiltMode built{mode, {}};
  // A passed value counts even when it equals the default; unused parameters are then dropped.
  if (!std::holds_alternative<Gm>(mode) && (args.mean || args.variance)) {
    built.warnings.emplace_back("Mean/variance passed without passing a mode that supports it!");
  }
  if (!std::holds_alternative<Block>(mode) && args.block_size) {
    built.warnings.emplace_back("Block size passed without passing a mode that supports it!");
  }
  if (!std::holds_alternative<Blob>(mode) && args.n_blobs) {
    built.warnings.emplace_back("Number of Blobs passed without passing a mode that supports it!");
  }
  return built;
}

const char* mode_name(const Mode& mode) noexcept {
  static constexpr const char* kNames[] = {"GM", "MAX", "MIN", "BLOCK", "BLOB"};
  return kNames[mode.index()];
}

std::string mode_repr(const Mode& mode) {
  return std::visit(
      Overloaded{
          [](const Gm& gm) { return format_number(gm.mean); },
          [](const Max&) { return std::string("MAX"); },
          [](const Min&) { return std::string("MIN"); },
          [](const Block& block) {
            return "Blocks(" + format_number(block.max_width) + ", " +
                   format_number(block.max_height) + ")";
          },
          [](const Blob& blob) { return "Blobs(" + std::to_string(blob.count) + ")"; },
      },
      mode);
}

}  // namespace gapforge::engine
