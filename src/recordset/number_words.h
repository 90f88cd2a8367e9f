// Whole numbers written out in Portuguese words ("cento e vinte e três"), for the
// "extenso" function of expressions.
#pragma once

#include <cstdint>
#include <string>

namespace qel {

// Windows-1252 text. Handles magnitudes below 10^15; larger ones raise.
std::string NumberToWords(int64_t value);

}  // namespace qel
