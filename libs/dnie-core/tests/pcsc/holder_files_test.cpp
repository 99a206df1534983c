// The library's certificate discovery over the virtual card's holder files, in process
// (no reader): the card's PKCS#15 structure and the library's reading of it agree.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "dnie_applet.hpp"
#include "dnie_core/certificate_files.hpp"
#include "testkit/temp_dir.hpp"
#include "virtual_card/holder_pki.hpp"

using namespace dnie_core;

namespace {

// The applet behind a transport, on a USER channel, counting commands.
class AppletTransport final : public transport::CardTransport {
 public:
  // The channel is set on the member in the body, because the parameter has already been moved
  // from by then.
  explicit AppletTransport(virtual_card::DnieApplet applet) : applet_(std::move(applet)) {
    applet_.set_channel(virtual_card::ChannelKind::User);
  }
  Result<Bytes> transmit(ByteView command) override {
    // Counts before the applet answers, so a command that fails is counted too.
    ++commands;
    return applet_.respond(command);
  }
  std::size_t commands = 0;

 private:
  virtual_card::DnieApplet applet_;
};

TEST(HolderFiles, TheLibraryFindsBothCertificatesPlainOrCompressed) {
  const testkit::TempDir tmp("ovek-holder-files");
  const std::string base = tmp.path();
  struct Case {
    virtual_card::PkiOptions options;
  };
  // The compression flags are swapped between the two cases, so each certificate is read once
  // plain and once compressed. The CA certificate is listed in the first case only.
  const Case cases[] = {
      {{.compress_auth = false, .compress_sign = true, .list_ca = true}},
      {{.compress_auth = true, .compress_sign = false, .list_ca = false}},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The counter gives each case a directory of its own, base/0 and then base/1, so the second
    // card never sees the first one's files.
    auto pki = virtual_card::make_holder_pki(base + "/" + std::to_string(n++), c.options);
    ASSERT_TRUE(pki) << pki.error();
    auto applet = virtual_card::DnieApplet::load(pki->dir);
    ASSERT_TRUE(applet) << applet.error();
    // Moves the applet out of the result, so `applet` must not be used below this line.
    AppletTransport t(std::move(*applet));

    auto auth = certificates::read_certificate(t, types::KeyKind::Authentication);
    ASSERT_TRUE(auth) << auth.error();
    EXPECT_EQ(auth->der, pki->auth_certificate);
    EXPECT_TRUE(auth->digital_signature);
    EXPECT_FALSE(auth->non_repudiation);
    auto sign = certificates::read_certificate(t, types::KeyKind::Signing);
    ASSERT_TRUE(sign) << sign.error();
    EXPECT_EQ(sign->der, pki->sign_certificate);
    EXPECT_TRUE(sign->non_repudiation);
    EXPECT_EQ(sign->kind, types::KeyKind::Signing);
    // The CA certificate is neither an authentication nor a signing certificate, so it has no
    // kind, which is an empty optional and not an error.
    EXPECT_EQ(certificates::certificate_kind(pki->ca_certificate), std::nullopt);
  }
}

}  // namespace
