// Every text quernput prints on its standard output, which mail transfer
// agents put into a bounce, as printf formats, once each. The user table's
// own texts are in store/store_texts.h.
#pragma once

namespace deliveryTexts {

// The program's old name: mail transfer agents' configurations match it.
inline constexpr char usage[] = "Usage: sort <user>\n";
inline constexpr char configurationTooLong[] = "Configuration directory name too long (over %u characters): %s\n";
inline constexpr char cannotCreate[] = "Can not create %s\n";
inline constexpr char cannotWrite[] = "Can not write %s\n";

} // namespace deliveryTexts
