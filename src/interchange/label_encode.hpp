// Label encoding of text columns and the assembly of an encoded table. Plain C++, no Python: the
// per-column scan results are handed over once every Python call is done. Labelling costs one hash
// lookup per cell plus a sort of the distinct texts, spread over the worker pool.
#pragma once

#include "engine/context.hpp"
#include "engine/matrix.hpp"
#include "interchange/encoding_info.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace gapforge::interchange {

// "nan", "NaN", "<NA>" and "NaT" (exact bytes) mark a missing cell: no label, NaN in the matrix.
// "NaT" is the text of pandas' and NumPy's missing time, which turns a column textual. The one
// list of them (gapkit._core.missing_texts hands it to the Python side).
inline constexpr std::array<std::string_view, 4> kMissingMarkers = {"nan", "NaN", "<NA>", "NaT"};
bool is_missing_marker(std::string_view text) noexcept;

// Steps of work (texts hashed, compared or stored) between two polls: a few milliseconds at most.
inline constexpr std::size_t kCellsPerPoll = std::size_t{1} << 14;

struct LabelEncoded {
  std::vector<double> values;  // one per input text, in input order; NaN for a missing marker
  LabelMap labels;             // every distinct text, missing markers without a label
};

// Labels 0 .. k-1 go to the k distinct non-missing texts in byte-wise ascending order, so the
// result depends only on the texts, never on the number of workers. `poll` is called every
// kCellsPerPoll steps of work, on whichever thread does them (Ctrl-C on the calling thread, a stop
// on workers once the loop is abandoned); an exception from it ends the encoding.
LabelEncoded label_encode(std::span<const std::string_view> texts, const engine::Poll& poll = {});
LabelEncoded label_encode(std::span<const std::string> texts, const engine::Poll& poll = {});

// Bytes of texts made while a table is read (numbers written as texts, str() of cells that are not
// str), in blocks that never move: a view into the arena stays valid for the arena's life. One
// allocation per block instead of one per text, and one release per block when dropped. Copies
// share the blocks, so views stay valid in every copy.
class TextArena {
 public:
  std::string_view add(std::string_view text);

 private:
  static constexpr std::size_t kBlock = std::size_t{1} << 16;
  struct Blocks {
    std::vector<std::unique_ptr<char[]>> list;
    std::size_t used = 0;  // bytes used in the last block
    std::size_t size = 0;  // bytes of the last block
  };
  std::shared_ptr<Blocks> blocks_;
};

// A column's texts where a columnar store keeps them (pyarrow's string and large_string arrays):
// per chunk, validity bits (none: all valid), 32- or 64-bit offsets into one buffer of bytes. Row r
// reads "NaN" before the column's first valid row, its bytes where it is valid after that, and
// `missing` where it is not: what the cell-by-cell scan makes of the same column (a missing value
// is a missing number until the column turns textual, and the store's missing text after).
struct StoredTexts {
  struct Chunk {
    std::size_t length = 0;
    std::size_t offset = 0;  // of the chunk's first element in its buffers
    const std::uint8_t* validity = nullptr;
    const char* offsets = nullptr;
    std::size_t offset_width = 8;  // 4 or 8 bytes
    const char* bytes = nullptr;
    std::size_t bytes_size = 0;

    bool valid(std::size_t i) const noexcept {
      const std::size_t bit = offset + i;
      return validity == nullptr || ((validity[bit / 8] >> (bit % 8)) & 1) != 0;
    }
    // The bytes of element i; an internal failure when its offsets point outside the bytes.
    std::string_view text(std::size_t i) const;
  };
  std::vector<Chunk> chunks;
  std::size_t first_valid = 0;
  std::string missing;

  std::size_t size() const noexcept;
};

// The first valid row of `chunks`, or their total length when no row is valid.
std::size_t first_valid_row(const std::vector<StoredTexts::Chunk>& chunks) noexcept;

LabelEncoded label_encode(const StoredTexts& texts, const engine::Poll& poll = {});

// What the scan of one column collected: numbers while the column is numeric (or nothing, when the
// scan wrote them into the matrix itself), its texts once it has turned textual (the numbers before
// the first text already rewritten as texts). A text is a view: into `made` when the scan made it,
// else into memory the reader keeps alive until the table is encoded (a str object's UTF-8 bytes),
// so that reading a text copies nothing. A column kept by a columnar store is not read at all
// before it is labelled: `stored` says where its texts are (and `texts` stays empty).
struct ColumnScan {
  bool textual = false;
  bool in_matrix = false;  // a numeric column whose values are already in the matrix
  std::vector<double> numbers = {};
  std::vector<std::string_view> texts = {};
  TextArena made = {};
  std::optional<StoredTexts> stored = {};
};

// Writes every column not yet in `matrix` (rows x columns.size(), row-major), label-encoding the
// textual ones, and returns their EncodingInfo (empty when no column is textual). Consumes the
// texts. A column whose list length differs from the matrix's row count is an internal failure.
// `poll` as for label_encode.
EncodingInfo fill_and_collect(std::span<ColumnScan> columns, engine::Matrix& matrix,
                              const engine::Poll& poll = {});

}  // namespace gapforge::interchange
