// What the sign command holds while it signs: the document once, with the update appended in
// the same buffer, never a second copy. This executable replaces the global allocation
// functions to see the most bytes held at once, so the other suites keep the ordinary allocator.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "keychain_test_util.hpp"
#include "signing.hpp"
#include "testkit/files.hpp"
#include "testkit/replaced_new.hpp"
#include "testkit/temp_dir.hpp"

namespace {

std::atomic<bool> counting{false};
std::atomic<std::ptrdiff_t> live{0};
std::atomic<std::ptrdiff_t> peak{0};

}  // namespace

void testkit_allocated(const testkit::Block& block) {
  // Blocks allocated outside the measured stretch stay unmarked, so freeing them later does not
  // lower the live total.
  if (!counting.load(std::memory_order_relaxed)) return;
  *block.mark = 1;
  // The sum returned by the atomic addition is used, not a second read that another thread could
  // have changed.
  const auto now = live += static_cast<std::ptrdiff_t>(block.size);
  if (now > peak) peak = now;
}
void testkit_releasing(const testkit::Block& block) noexcept {
  if (*block.mark == 1) live -= static_cast<std::ptrdiff_t>(block.size);
}

namespace {

namespace fs = std::filesystem;
namespace kc = ovek_keychain;
using namespace tarnveil_desktop_lib;
using namespace keychain_test;

// Stands in for the user: the save dialog answers at once with the target set by the test.
struct SaveTo final : shell::FileDialogs {
  fs::path target;
  std::optional<fs::path> pick_file(const shell::OpenRequest&) override { return std::nullopt; }
  std::optional<fs::path> save_file(const shell::SaveRequest&) override { return target; }
};

// One page and an image of `size` bytes, as a scanned document is made.
std::string scanned_pdf(std::size_t size) {
  const std::size_t side = 1024;
  // Rounds down to whole rows of 3072 bytes. For 48 MiB that is exactly 16384 rows, so nothing is
  // lost.
  const std::size_t rows = size / (side * 3);
  std::string image(side * rows * 3, '\x5A');
  std::string out = "%PDF-1.7\n";
  std::vector<std::size_t> at;
  // Building the file holds several copies of the image, so it must happen before counting starts.
  const std::string objects[] = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /XObject << /Im0 4 0 R "
      ">> >> >>",
      "<< /Type /XObject /Subtype /Image /Width " + std::to_string(side) + " /Height " +
          std::to_string(rows) + " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Length " +
          std::to_string(image.size()) + " >>\nstream\n" + image + "\nendstream",
  };
  for (std::size_t i = 0; i < 4; ++i) {
    // The cross-reference table needs the byte offset where each object begins, so it is noted
    // before the object is appended.
    at.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = out.size();
  out += "xref\n0 5\n0000000000 65535 f\r\n";
  for (auto a : at) {
    char line[32];
    // Each entry must be exactly 20 bytes, line ending included: 10 digits, a space, 5 digits, a
    // space, the letter and two end bytes.
    snprintf(line, sizeof line, "%010zu 00000 n\r\n", a);
    out += line;
  }
  out += "trailer\n<< /Size 5 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

TEST(SignMemory, TheDocumentIsHeldOnce) {
  // The document is much larger than the 16 MiB allowance checked at the end, so a second copy
  // cannot hide within it.
  constexpr std::size_t kSize = std::size_t{48} << 20;
  testkit::TempDir dir("sign-memory");
  const fs::path source = dir.file("Escaneado.pdf");
  testkit::write_file(source, scanned_pdf(kSize));
  const std::uintmax_t file_size = fs::file_size(source);

  const Pki& pki = pki_as_card_issuer();
  auto backend = std::make_shared<kc::FakeBackend>();
  auto keychain = std::make_shared<kc::Keychain>(backend);
  backend->add(identity(signing_certificate(pki, "ANA GARCIA (FIRMA)"), kCardA, "sign"),
               openssl_signer(pki.signer.key.get()));
  SaveTo dialogs;
  dialogs.target = dir.file("Escaneado-firmado.pdf");
  signing::Services services;
  services.dialogs = &dialogs;
  services.now = [] { return std::int64_t{1'800'000'000}; };
  // The lambda shares ownership of the keychain, which therefore lives as long as the services do.
  services.signing_identities = [keychain] { return keychain_signer::signing_identities(*keychain); };
  signing::LastSignedPdf last;
  signing::SignPdfRequest request;
  request.path = source.string();
  request.page = 1;
  // Fits the 595 by 842 page: it reaches 280 across and 100 along the other axis.
  request.rect = {40, 40, 240, 60};
  request.suggested_name = "Escaneado-firmado.pdf";
  request.labels = {"Firmado por", "Fecha"};

  std::size_t most = 0;
  {
    // Both totals are cleared before counting is switched on, so the fixtures above do not weigh
    // in.
    live = 0;
    peak = 0;
    counting = true;
    auto reply = signing::sign_pdf(services, last, request);
    // Counting stops before the assertions, whose own allocations would otherwise be measured.
    counting = false;
    ASSERT_TRUE(reply.has_value()) << reply.error().message();
    // An empty inner value would mean a cancelled dialog, in which case nothing was signed.
    ASSERT_TRUE(reply->has_value());
    most = static_cast<std::size_t>(peak.load());
  }
  EXPECT_GT(fs::file_size(dialogs.target), file_size);
  // The file, the room for its update, and what reading and signing need besides: megabytes.
  EXPECT_GE(most, file_size);
  // Two copies would need at least 96 MiB, well over the limit of about 64. The lower bound above
  // guards the measurement itself: if the hooks never ran, the peak would be 0 and this check
  // alone would still pass.
  EXPECT_LT(most, file_size + (std::size_t{16} << 20)) << most << " bytes held at once";
}

}  // namespace
