// The console texts of the user table's loader, which all three programs
// print, as printf formats, once each.
#pragma once

namespace storeTexts {

inline constexpr char cannotOpen[] = "Can not open %s\n";
inline constexpr char noMemory[] = "Can not allocate memory!\n";
inline constexpr char cutEntry[] = "Warning: %s line %d has a word cut by the 255-character limit or a NUL byte: "
                                   "its entries can never log in, and a cut name or directory is not used\n";

} // namespace storeTexts
