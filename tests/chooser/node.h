// A stack of chooser nodes owned by a test, released with stack_clear.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "chooser/stack.h"

namespace brova::test {

// Owns the chain that starts at top_. The destructor clears from whatever top_ holds at that
// moment, so levels pushed or popped through address() are accounted for. Copying is deleted
// because two owners would release the same nodes twice.
class NodeStack {
 public:
  NodeStack() {
    if (stack_create(&top_) != 0 || !top_) throw std::runtime_error("stack_create failed");
  }
  ~NodeStack() { stack_clear(top_); }
  NodeStack(const NodeStack &) = delete;
  NodeStack &operator=(const NodeStack &) = delete;

  stack_node *top() const { return top_; }
  // Calls that push or pop rewrite this pointer, so read top() again after them.
  stack_node **address() { return &top_; }
  stack_node *operator->() const { return top_; }

 private:
  stack_node *top_ = nullptr;
};

// The range ends at fileCount, which a test must set itself.
inline std::vector<std::string> file_names(const stack_node *node) {
  return {node->fileNam, node->fileNam + node->fileCount};
}
inline std::vector<std::string> dir_names(const stack_node *node) {
  return {node->dirNam, node->dirNam + node->dirCount};
}
inline std::vector<std::string> daq_names(const stack_node *node) {
  return {node->daqNam, node->daqNam + node->daqCount};
}
inline std::vector<double> file_sizes(const stack_node *node) {
  return {node->fileMemSz, node->fileMemSz + node->fileCount};
}
inline std::vector<double> file_dates(const stack_node *node) {
  return {node->fileDate, node->fileDate + node->fileCount};
}

}  // namespace brova::test
