// What reading a document costs in allocations. This executable replaces the global allocation
// functions to count the blocks and bytes handed out while a check runs, so that the other
// suites keep the ordinary allocator.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "pades/page_boxes.hpp"
#include "pades/pdf.hpp"
#include "pdf_test_util.hpp"
#include "testkit/replaced_new.hpp"

namespace {

std::atomic<bool> counting{false};
std::atomic<std::size_t> blocks{0};
std::atomic<std::ptrdiff_t> live{0};  // bytes handed out and not yet released while counting
std::atomic<std::ptrdiff_t> peak{0};

}  // namespace

// Every block of this program; those made while counting are marked, and counted off when
// released.
void testkit_allocated(const testkit::Block& block) {
  if (!counting.load(std::memory_order_relaxed)) return;
  *block.mark = 1;
  ++blocks;
  const auto now = live += static_cast<std::ptrdiff_t>(block.size);
  if (now > peak) peak = now;
}
void testkit_releasing(const testkit::Block& block) noexcept {
  if (*block.mark == 1) live -= static_cast<std::ptrdiff_t>(block.size);
}

namespace {

using namespace pades::pdf;
using pdf_test::view;

struct Count {
  Count() {
    blocks = 0;
    live = 0;
    peak = 0;
    counting = true;
  }
  ~Count() { counting = false; }
  std::size_t blocks_now() const { return blocks.load(); }
  // The most bytes held at once, of those handed out since the count began.
  std::size_t peak_bytes() const { return static_cast<std::size_t>(peak.load()); }
  // Of those, the bytes still held.
  std::size_t live_bytes() const { return static_cast<std::size_t>(live.load()); }
};

// Looking a key up in a dictionary of n keys costs the same whatever n: the whole key map is
// not copied at each lookup. Values come back as before: present, a direct null (kept as a
// null), a reference to a missing object (kept as the reference) and an absent key.
TEST(Lookup, DoesNotCopyTheDictionary) {
  constexpr int kKeys = 20000;
  std::string node = "<< /Type /Pages /Kids [3 0 R] /Count 1 /MediaBox [0 0 200 100] /Gone null "
                     "/Missing 99 0 R";
  for (int i = 0; i < kKeys; ++i) node += " /K" + std::to_string(i) + " " + std::to_string(i);
  node += " >>";
  const std::string pdf = pdf_test::ClassicPdf{}
                              .add(1, "<< /Type /Catalog /Pages 2 0 R >>")
                              .add(2, node)
                              .add(3, "<< /Type /Page /Parent 2 0 R >>")
                              .build();
  auto doc = load(view(pdf));
  ASSERT_TRUE(doc) << doc.error().message();

  // The first lookup parses the dictionary; that is qpdf's one-time cost.
  ASSERT_TRUE(doc->lookup(2, 0, "Count"));
  constexpr int kLookups = 200;
  std::size_t used = 0;
  {
    Count count;
    for (int i = 0; i < kLookups; ++i) {
      auto absent = doc->lookup(2, 0, "Rotate");
      ASSERT_TRUE(absent && !*absent);
    }
    used = count.blocks_now();
  }
  // One copy of the keys at most (to tell a direct null from an absent key), not one per lookup.
  EXPECT_LT(used, 3u * kKeys) << used << " blocks for " << kLookups << " lookups";

  auto count = doc->lookup(2, 0, "Count");
  ASSERT_TRUE(count && *count);
  EXPECT_EQ((*count)->get_if<std::int64_t>() ? *(*count)->get_if<std::int64_t>() : -1, 1);
  auto last = doc->lookup(2, 0, "K" + std::to_string(kKeys - 1));
  ASSERT_TRUE(last && *last);
  EXPECT_EQ(*(*last)->get_if<std::int64_t>(), kKeys - 1);
  auto gone = doc->lookup(2, 0, "Gone");
  ASSERT_TRUE(gone && *gone);
  EXPECT_EQ((*gone)->kind(), Object::Kind::Null);
  auto missing = doc->lookup(2, 0, "Missing");
  ASSERT_TRUE(missing && *missing);
  ASSERT_NE((*missing)->get_if<Reference>(), nullptr);
  EXPECT_EQ((*missing)->get_if<Reference>()->number, 99u);

  auto boxes = pades::page_boxes(view(pdf));
  ASSERT_TRUE(boxes);
  EXPECT_EQ(boxes->size(), 1u);
}

// An object stream is decoded straight into the one copy that is kept: reading the key order
// of an object packed in a 48 MiB object stream never holds two copies of it at once.
TEST(ObjectStreams, AreDecodedWithoutASecondCopy) {
  constexpr std::size_t kPadding = std::size_t{48} << 20;
  const std::string pdf = pdf_test::padded_object_streams(kPadding);
  auto doc = load_borrowed(view(pdf));
  ASSERT_TRUE(doc) << doc.error().message();
  // qpdf reads the packed objects first, on its own and once; what follows is ours alone.
  auto pages = doc->pages();
  ASSERT_TRUE(pages && pages->size() == 1u);
  std::size_t most = 0, held = 0;
  {
    Count count;
    auto page = doc->dictionary(4, 0);
    ASSERT_TRUE(page) << page.error().message();
    most = count.peak_bytes();
    held = count.live_bytes();
  }
  EXPECT_GE(held, kPadding);  // decoded here, and kept for the keys' order
  EXPECT_LT(most, kPadding + kPadding / 4) << most << " bytes held at once";
}

}  // namespace
