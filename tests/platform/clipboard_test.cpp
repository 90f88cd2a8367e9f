// The process's clipboard: one holder at a time, formats kept until emptied or replaced.
#include "platform/clipboard.h"

#include <gtest/gtest.h>

namespace qel::platform {
namespace {

TEST(Clipboard, OneHolderAtATimeKeepsWhatWasPut) {
  {
    // The inner scope ends the hold: once this object is destroyed the clipboard can be opened
    // again below.
    std::optional<Clipboard> held = Clipboard::Open();
    ASSERT_TRUE(held);
    EXPECT_FALSE(Clipboard::Open()) << "opened by another holder";
    held->Empty();
    held->SetData(ClipboardFormat::kBitmap, "first");
    // A second put under the same format replaces the first, so "bitmap" is what the next holder
    // reads.
    held->SetData(ClipboardFormat::kBitmap, "bitmap");
    held->SetData(ClipboardFormat::kMetafilePict, "metafile");
  }
  std::optional<Clipboard> again = Clipboard::Open();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->GetData(ClipboardFormat::kBitmap), "bitmap");
  EXPECT_EQ(again->GetData(ClipboardFormat::kMetafilePict), "metafile");
  EXPECT_FALSE(again->HasFormat(ClipboardFormat::kEnhMetafile));
  again->Empty();
  EXPECT_FALSE(again->HasFormat(ClipboardFormat::kBitmap));
  // An absent format yields nullopt, which keeps it distinct from data that is present but empty.
  EXPECT_EQ(again->GetData(ClipboardFormat::kMetafilePict), std::nullopt);
}

}  // namespace
}  // namespace qel::platform
