// White-space field splitting of text table lines.
#pragma once

#include <string_view>

namespace tamsu::stream {

// Splits on runs of Unicode white space, yielding fields one by one.
class WhitespaceFields {
 public:
  explicit WhitespaceFields(std::string_view line) : rest_(line) {}
  // False when no field is left.
  bool next(std::string_view& field);

 private:
  std::string_view rest_;
};

// True when the line holds only white space.
bool is_blank_line(std::string_view line);

}  // namespace tamsu::stream
