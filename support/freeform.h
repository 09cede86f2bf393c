// Free-form (list-directed) reading of one number from a text: the first item
// of the text, items being separated by blanks or commas.  Reals take every
// Fortran form (1, 1., .5, 1.5e3, 1.5D-3, 1.5+3).
#pragma once

#include <cstdint>
#include <string_view>

namespace da::freeform {

// False when the text holds no item or its first item is not a number of the
// kind asked for (an integer must also fit 32 bits).
bool read_int(std::string_view text, std::int32_t& value);
bool read_real(std::string_view text, double& value);
bool read_real(std::string_view text, float& value);

// The first item of the text (empty when there is none).
std::string_view first_item(std::string_view text);

// Parses one whole token as an integer or a real in any Fortran form.
bool parse_int(std::string_view token, std::int32_t& value);
bool parse_real(std::string_view token, double& value);

}  // namespace da::freeform
