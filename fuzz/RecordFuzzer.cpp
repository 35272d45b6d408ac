// Gives whatever it is given to the package format's readers of untrusted
// bytes: the launcher record's parser (as ovpack info and verify read a
// package of any origin) and the product texts' parser. A record that
// parses has sizes the format allows; texts that parse pass their checks
// and make a banner that fits its buffer.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "package/PackageFormat.h"
#include "package/ProductTexts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxProductTextsSize + 16) return 0;
  PackageLayout layout;
  const int nState = PackageFormat::ParseRecord(data, size, layout);
  if (nState == PackageFormat::kFilledRecord) {
    if (layout.nArchiveSize < 0 || layout.nDecompressorSize < 0 ||
        static_cast<long long>(layout.nArchiveSize) + layout.nDecompressorSize > INT32_MAX) {
      abort();
    }
    if (layout.nVersion == 3 &&
        (layout.nTableSize != PackageFormat::TableSize(layout.nDecompressorSize,
                                                       layout.nArchiveSize, layout.nPieceSize) ||
         layout.nTextsSize < 0 || static_cast<size_t>(layout.nTextsSize) > kMaxProductTextsSize ||
         layout.nRecordAt < 0 ||
         static_cast<long long>(layout.nRecordAt) + static_cast<long long>(kLauncherRecordSize) >
             layout.nLauncherSize)) {
      abort();
    }
  }
  PackageFormat::FindRecord(data, size);

  ProductTexts texts;
  if (texts.Parse(reinterpret_cast<const char*>(data), size) == 0) {
    if (ProductTexts::CheckName(texts.Name()) != nullptr ||
        ProductTexts::CheckVersion(texts.Version()) != nullptr ||
        ProductTexts::CheckHelp(texts.Help(), texts.HelpSize()) != nullptr) {
      abort();
    }
    char szBanner[kProductBannerSize];
    texts.FormatBanner(szBanner);
    if (strlen(szBanner) != 1 + strlen(texts.Name()) + 2 + strlen(texts.Version()) + 11) abort();
  }
  return 0;
}
