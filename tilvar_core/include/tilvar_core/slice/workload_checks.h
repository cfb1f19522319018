// The checks of the training workload carried by a slice: its identity members,
// the dataset and training window it was made for, the size of its candidate
// universe, its effects, the contract text's hash and finally its own content
// address. The contract is thereby bound three times: by the declared hash, by the
// hash of the text itself and by the workload's address. Pointers in the messages
// are relative to the workload.
//
//   auto checked = validate_workload(*slice->workload);
#pragma once

#include <string>
#include <tl/expected.hpp>

#include "qjson/value.h"

namespace tilvar {

[[nodiscard]] tl::expected<void, std::string> validate_workload(const qjson::Value& workload);

}  // namespace tilvar
