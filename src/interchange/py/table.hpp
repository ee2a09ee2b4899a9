// Tables from and to Python: recognition by type name, the direct float64 path, the element-wise
// path with label encoding, and the output in the caller's container kind. Runs on the calling
// thread with the interpreter attached; throws PythonErrorSet (an error is set) or InternalFailure.
#pragma once

#include "binding/pyref.hpp"
#include "engine/matrix.hpp"
#include "interchange/encoding_info.hpp"

#include <optional>
#include <string>
#include <vector>

namespace gapforge::interchange {

// Out: what the output must look like, read from the input's container: a NumPy array, or a
// DataFrame with its column labels as texts.
struct Out {
  enum class Kind { Array, DataFrame };
  Kind kind = Kind::Array;
  std::vector<std::string> labels;  // DataFrame only
};

struct Converted {
  engine::Matrix matrix;
  std::optional<EncodingInfo> info;  // absent exactly when the direct float64 path was taken
  Out out;
};

// pyany_to_vec: reads any supported table (not a vector) into a row-major Matrix, text columns
// label-encoded. `obj` is borrowed. `encoding` absent fails the element-wise path with Exception
// "Provide a way to encode String!".
Converted pyany_to_vec(PyObject* obj, std::optional<StringEncoding> encoding);

// A new table of the kind `out` says, with the categorical columns of `info` decoded to texts.
binding::PyRef arr_to_out(const engine::Matrix& matrix, Out out, const EncodingInfo* info);

}  // namespace gapforge::interchange
