// make_mode: the mode names, defaults and passed parameters, the warnings for unused parameters in
// their fixed order, and the unknown-mode message; mode_name and mode_repr.
#include "engine/mode.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace gapforge::engine {
namespace {

// The tests compare whole warning vectors, so both the wording and the order (mean/variance, block
// size, blobs) are fixed by these texts and the rows below.
const std::string kMeanWarning = "Mean/variance passed without passing a mode that supports it!";
const std::string kBlockWarning = "Block size passed without passing a mode that supports it!";
const std::string kBlobWarning = "Number of Blobs passed without passing a mode that supports it!";

// mode_repr shows just the mean of a Gm: the rows with mean 0.2 expect "0.2" with or without a
// variance of 3.0. KeepsFieldsAsPassed therefore reads the variance from the variant itself.
TEST(MakeMode, BuildsModesWithDefaultsAndPassedValues) {
  struct Case {
    std::string lowered;
    ModeArgs args;
    std::string repr;  // identifies the variant and its fields
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"gm", {}, "0.5", {}},
      {"gm", {.mean = 0.2}, "0.2", {}},
      {"gm", {.mean = 0.2, .variance = 3.0}, "0.2", {}},
      {"max", {}, "MAX", {}},
      {"min", {}, "MIN", {}},
      {"block", {}, "Blocks(0.5, 0.5)", {}},
      {"block", {.block_size = std::pair{0.1, 0.9}}, "Blocks(0.1, 0.9)", {}},
      {"blob", {}, "Blobs(3)", {}},
      {"blob", {.n_blobs = 0u}, "Blobs(0)", {}},
      {"max", {.variance = 0.0}, "MAX", {kMeanWarning}},  // a value equal to the default counts
      {"max", {.n_blobs = 3u}, "MAX", {kBlobWarning}},
      {"min",
       {.mean = 1.0, .block_size = std::pair{1.0, 1.0}, .n_blobs = 1u},
       "MIN",
       {kMeanWarning, kBlockWarning, kBlobWarning}},
      {"gm",
       {.mean = 0.3, .variance = 1.0, .block_size = std::pair{1.0, 1.0}, .n_blobs = 1u},
       "0.3",
       {kBlockWarning, kBlobWarning}},
      {"block", {.n_blobs = 5u}, "Blocks(0.5, 0.5)", {kBlobWarning}},
      {"blob", {.block_size = std::pair{1.0, 1.0}}, "Blobs(3)", {kBlockWarning}},
      {"blob", {.mean = 0.1, .variance = 0.1}, "Blobs(3)", {kMeanWarning}},  // one warning for both
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lowered + " -> " + c.repr);
    const auto built = make_mode(c.lowered, c.lowered, c.args);
    // Stops on an unexpected error, because the checks below read through built, which must hold a
    // value for that.
    ASSERT_TRUE(built.has_value()) << built.error().message;
    EXPECT_EQ(mode_repr(built->mode), c.repr);
    EXPECT_EQ(built->warnings, c.warnings);
  }
}

TEST(MakeMode, KeepsFieldsAsPassed) {
  const auto gm = make_mode("GM", "gm", {.mean = -2.0, .variance = 0.25});
  ASSERT_TRUE(gm.has_value());
  EXPECT_EQ(std::get<Gm>(gm->mode).mean, -2.0);
  EXPECT_EQ(std::get<Gm>(gm->mode).var, 0.25);
  const auto defaults = make_mode("gm", "gm", {});
  EXPECT_EQ(std::get<Gm>(defaults->mode).var, 0.0);

  const double nan = std::numeric_limits<double>::quiet_NaN();
  // NaN and a negative size are taken as they come, neither refused nor clamped. The first value
  // of the pair becomes max_width and the second max_height, and the repr prints them in that
  // order.
  const auto block = make_mode("Block", "block", {.block_size = std::pair{nan, -1.0}});
  ASSERT_TRUE(block.has_value());
  EXPECT_TRUE(std::isnan(std::get<Block>(block->mode).max_width));
  EXPECT_EQ(std::get<Block>(block->mode).max_height, -1.0);
  EXPECT_EQ(mode_repr(block->mode), "Blocks(NaN, -1)");

  // The largest 32-bit unsigned count must reach the text without wrapping or turning negative.
  const auto blob = make_mode("blob", "blob", {.n_blobs = 4294967295u});
  EXPECT_EQ(mode_repr(blob->mode), "Blobs(4294967295)");
}

TEST(MakeMode, ComparesTheLoweredTextExactly) {
  // The caller lower-cases; the text as passed only appears in the message.
  const auto kelvin = make_mode("BLOC\u212A", "block", {});
  // U+212A, the Kelvin sign, lower-cases to a plain k in Unicode, so "block" is a true lowering of
  // this text although the text itself is not ASCII.
  ASSERT_TRUE(kelvin.has_value());
  // The alternative is checked by its position in the variant: reordering the types of Mode breaks
  // this line even if every name still maps correctly.
  EXPECT_EQ(kelvin->mode.index(), 3u);

  const std::string prefix = "Unknown mode parameter: ";
  const std::string allowed = " (Alloed: [\"GM\", \"MAX\", \"MIN\", \"BLOCK\", \"BLOB\"])";
  struct Case {
    std::string as_passed, lowered;
  };
  // Near misses: plurals, a trailing space, an empty text and a longer word. The last row gives
  // "GM" as the lowered text, which is refused because the second argument alone is matched and
  // case counts there.
  const Case rejected[] = {{"Blocks", "blocks"}, {"blobs", "blobs"}, {"gm ", "gm "}, {"", ""},
                           {"gaussian", "gaussian"}, {"GM", "GM"}};
  for (const Case& c : rejected) {
    SCOPED_TRACE("'" + c.as_passed + "'");
    // Parameters that would warn produce no warning: the error is all there is.
    const auto built = make_mode(c.as_passed, c.lowered, {.mean = 1.0, .n_blobs = 2u});
    ASSERT_FALSE(built.has_value());
    // The message quotes the first argument, so "Blocks" keeps its capital B although "blocks" was
    // compared.
    EXPECT_EQ(built.error().message, prefix + c.as_passed + allowed);
  }
}

// Numbers inside a repr are written without an exponent: a mean of 1e23 becomes 1 and 23 zeros, a
// width of 1e-7 becomes 0.0000001.
TEST(ModeNames, NameAndReprPerVariant) {
  struct Case {
    Mode mode;
    std::string name, repr;
  };
  const Case cases[] = {
      {Gm{}, "GM", "0.5"},
      {Gm{1.0, 2.0}, "GM", "1"},
      {Gm{1e23, 0.0}, "GM", "1" + std::string(23, '0')},
      {Max{}, "MAX", "MAX"},
      {Min{}, "MIN", "MIN"},
      {Block{}, "BLOCK", "Blocks(0.5, 0.5)"},
      {Block{1e-7, 2.0}, "BLOCK", "Blocks(0.0000001, 2)"},
      {Blob{}, "BLOB", "Blobs(3)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mode_name(c.mode), c.name);
    EXPECT_EQ(mode_repr(c.mode), c.repr);
  }
}

}  // namespace
}  // namespace gapforge::engine
