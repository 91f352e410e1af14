/*
 * Keeps the operations in an array parallel to ACTION_NAMES: a linear search turns a name into an
 * index, and that index picks the operation to store, test or call.
 */
#include "host_link/protocol/action_table.hpp"

#include <stdexcept>
#include <string>

#include "host_link/protocol/failure.hpp"

namespace brisolt::host_link {

size_t ActionTable::index_of(std::string_view name) {
  for (size_t i = 0; i < ACTION_NAMES.size(); ++i)
    if (ACTION_NAMES[i] == name) return i;
  // One past the last index stands for an unknown name; callers must test for it before they index
  // operations_.
  return ACTION_NAMES.size();
}

void ActionTable::set(std::string_view name, Operation operation) {
  const size_t i = index_of(name);
  if (i == ACTION_NAMES.size()) throw std::logic_error("unknown action " + std::string(name));
  // A second registration under the same name replaces the first.
  operations_[i] = std::move(operation);
}

bool ActionTable::has(std::string_view name) const {
  const size_t i = index_of(name);
  return i < ACTION_NAMES.size() && static_cast<bool>(operations_[i]);
}

Reply ActionTable::run(std::string_view name, const Request& request) const {
  const size_t i = index_of(name);
  if (i == ACTION_NAMES.size() || !operations_[i]) throw std::runtime_error(std::string(NOT_ALLOWLISTED));
  return operations_[i](request);
}

}  // namespace brisolt::host_link
