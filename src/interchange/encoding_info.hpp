// EncodingInfo: which columns of a table were label-encoded and their label maps. Plain C++.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace gapforge::interchange {

// How text columns are encoded; its single variant is label encoding (variant index 0).
enum class StringEncoding : std::uint32_t { Label = 0 };

using LabelMap = std::unordered_map<std::string, std::optional<std::uint64_t>>;  // text -> label
using TextMap = std::unordered_map<std::uint64_t, std::string>;                  // label -> text

struct EncodingInfo {
  std::vector<std::size_t> categorical_columns;                // ascending
  std::unordered_map<std::size_t, LabelMap> label_maps;        // keyed by column
  std::unordered_map<std::size_t, TextMap> text_maps;          // keyed by column
};

}  // namespace gapforge::interchange
