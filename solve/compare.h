#pragma once

#include <string>
#include <string_view>

// How a program's output is held against a sample's expected output.
namespace tolm::solve {

// Lines (a carriage return before a newline dropped) with trailing white space removed, empty
// lines at the end dropped, joined by single newlines.
std::string strict_form(std::string_view text);
// Only the words made entirely of ASCII letters, lower-cased, joined by single spaces.
std::string loose_form(std::string_view text);

bool outputs_match(std::string_view got, std::string_view expected, bool loose);

}  // namespace tolm::solve
