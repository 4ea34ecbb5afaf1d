// Child-session codes, identifier checks and the deep link.
#include "app/validation.h"
#include "tests/app/view_model_fakes.h"

namespace pexamo::testing_fakes {
namespace {

using Call = FakeCustomerApi::Call;
// The dashes matter: FailedChecksStopBeforeAnyRequest passes the same digits without them and
// expects a rejection.
const char* const kClientID = "123e4567-e89b-12d3-a456-426614174000";

class ViewModelLinkTest : public ViewModelTest {
 protected:
  // The token goes into the keychain before the model reloads, so customer API calls made later
  // carry "sess-1". The reload itself records no customer API call, which lets the tests compare
  // the whole call list.
  std::unique_ptr<ViewModel> signedInModel() {
    keychain->items[std::string(kLegacySessionTokenKey)] = "sess-1";
    auto model = makeViewModel();
    run(model->reloadAuthenticationState());
    return model;
  }
  // What the refresh button and "Reload" do.
  void refreshAndBuild(ViewModel& model) {
    // Starting only launches the work; settle() lets it finish before a test looks at the result.
    // This path also builds the link and turns a failure into the alert state, whereas running
    // refreshChildSessionAuthCode() directly leaves the link alone and throws to the caller.
    model.startChildSessionAuthCodeRefresh();
    settle(model);
  }
};

TEST_F(ViewModelLinkTest, RefreshTrimsSavesRequestsAndBuildsTheLink) {
  const auto model = signedInModel();
  // Both identifiers carry stray whitespace. The legacy flow trims, checks and saves the bundle
  // identifier alone; the client identifier must come through untouched and unsaved.
  model->setVendorAppBundleIdentifier(" com.example.app\n");
  model->setVendorAppClientIdentifier(" not checked in this flow ");
  run(model->refreshChildSessionAuthCode());
  EXPECT_EQ(model->vendorAppBundleIdentifier(), "com.example.app");
  EXPECT_EQ(storedDefault(kLastBundleIdentifierDefaultsKey).toString(), "com.example.app");
  EXPECT_EQ(model->vendorAppClientIdentifier(), " not checked in this flow ");
  EXPECT_FALSE(storedDefault(kLastClientIdentifierDefaultsKey).isValid());
  EXPECT_EQ(customerApi->calls, (std::vector<Call>{{"code", {"sess-1"}}}));
  EXPECT_EQ(model->childSessionAuthCode(ActivationFlow::legacy), "CODE-1");
  // The refresh itself does not build the link.
  EXPECT_EQ(model->qrCodeURL(), std::nullopt);

  model->buildQRCodeURL();
  // The bundle identifier becomes the scheme, the action becomes the path, the code is a bare
  // first query item, and the source sets activation_type.
  EXPECT_EQ(model->qrCodeURL(),
            "com.example.app://link.test.invalid/unlock?CODE-1&activation_type=qr_desktop");
  EXPECT_EQ(model->property("qrCodeURL").toString(),
            "com.example.app://link.test.invalid/unlock?CODE-1&activation_type=qr_desktop");
  EXPECT_FALSE(model->isError());
}

TEST_F(ViewModelLinkTest, WithoutTokenTheRequestStillGoes) {
  const auto model = makeViewModel();
  model->setVendorAppBundleIdentifier("com.example.app");
  run(model->refreshChildSessionAuthCode());
  EXPECT_EQ(customerApi->calls, (std::vector<Call>{{"code", {"<none>"}}}));
}

TEST_F(ViewModelLinkTest, SourceAndActionPickersRebuildTheLink) {
  const auto model = signedInModel();
  model->setVendorAppBundleIdentifier("com.example.app");
  // The code is fetched once here; the picker changes below only reassemble the link, as the
  // single recorded call at the end proves.
  refreshAndBuild(*model);
  const std::string base = "com.example.app://link.test.invalid/";
  EXPECT_EQ(model->qrCodeURL(),
            QString::fromStdString(base + "unlock?CODE-1&activation_type=qr_desktop"));

  model->setURLSource(URLSource::webLink);
  EXPECT_EQ(model->qrCodeURL(),
            QString::fromStdString(base + "unlock?CODE-1&activation_type=link_web"));
  model->setURLSourceRawValue("webQR");
  EXPECT_EQ(model->qrCodeURL(),
            QString::fromStdString(base + "unlock?CODE-1&activation_type=qr_web"));
  model->setURLAction(URLAction::diags);
  // Diagnostics leave the code out, so activation_type is the only query item even though a code
  // was fetched.
  EXPECT_EQ(model->qrCodeURL(), QString::fromStdString(base + "diags?activation_type=qr_web"));

  // Assigning the same value rebuilds too.
  model->setQrCodeURL(std::nullopt);
  // The link was cleared just before, so a setter that returned early on an equal value would
  // leave it empty and fail. Without the clearing, the old link would hide that.
  model->setURLAction(URLAction::diags);
  EXPECT_EQ(model->qrCodeURL(), QString::fromStdString(base + "diags?activation_type=qr_web"));
  model->setQrCodeURL(std::nullopt);
  model->setURLSource(URLSource::webQR);
  EXPECT_EQ(model->qrCodeURL(), QString::fromStdString(base + "diags?activation_type=qr_web"));

  // Editing the identifier leaves the link until the next rebuild.
  model->setVendorAppBundleIdentifier("org.other.app");
  EXPECT_EQ(model->qrCodeURL(), QString::fromStdString(base + "diags?activation_type=qr_web"));
  EXPECT_EQ(customerApi->calls.size(), 1u);
}

TEST_F(ViewModelLinkTest, DiagnosticsNeedNoCodeButUnlockDoes) {
  const auto model = makeViewModel();
  model->setVendorAppBundleIdentifier("com.example.app");
  // This triggers a rebuild, but unlock is the action in force and no code has been fetched, so no
  // link can be made.
  model->setURLSource(URLSource::varnelDesktop);
  EXPECT_EQ(model->qrCodeURL(), std::nullopt);
  model->setURLAction(URLAction::diags);
  EXPECT_EQ(model->qrCodeURL(),
            "com.example.app://link.test.invalid/diags?activation_type=qr_desktop");
  model->setURLAction(URLAction::unlock);
  EXPECT_EQ(model->qrCodeURL(), std::nullopt);
  EXPECT_TRUE(customerApi->calls.empty());
}

TEST_F(ViewModelLinkTest, EachFlowKeepsItsOwnCode) {
  const auto model = signedInModel();
  model->setVendorAppBundleIdentifier("com.example.app");
  model->setVendorAppClientIdentifier(kClientID);
  refreshAndBuild(*model);
  ASSERT_TRUE(model->qrCodeURL());

  model->setActivationFlow(ActivationFlow::modern);
  run(model->activationFlowDidChange());
  EXPECT_EQ(model->qrCodeURL(), std::nullopt);
  model->buildQRCodeURL();
  EXPECT_EQ(model->qrCodeURL(), std::nullopt);  // the legacy code is not this flow's

  model->setActivationFlow(ActivationFlow::legacy);
  run(model->activationFlowDidChange());
  // No new refresh is started here, so getting CODE-1 back shows that the legacy code outlived the
  // time spent in the other flow.
  model->buildQRCodeURL();
  EXPECT_EQ(model->qrCodeURL(),
            "com.example.app://link.test.invalid/unlock?CODE-1&activation_type=qr_desktop");
}

TEST_F(ViewModelLinkTest, FailedChecksStopBeforeAnyRequest) {
  const auto model = signedInModel();
  // Trimming leaves "com", which has no second part and is rejected. The trimmed text is written
  // back before the check, but saving comes after it, hence no stored default below.
  model->setVendorAppBundleIdentifier("  com  ");
  model->startChildSessionAuthCodeRefresh();
  settle(*model);
  EXPECT_EQ(model->errorDescription(), "Invalid bundle identifier");
  EXPECT_TRUE(model->isError());
  EXPECT_EQ(model->vendorAppBundleIdentifier(), "com");  // the trimmed text stays
  EXPECT_FALSE(storedDefault(kLastBundleIdentifierDefaultsKey).isValid());
  EXPECT_FALSE(model->isRefreshingChildAuthCode());
  EXPECT_TRUE(customerApi->calls.empty());

  model->setActivationFlow(ActivationFlow::modern);
  model->setVendorAppBundleIdentifier("com.example.app");
  // The bundle identifier is valid this time and is checked and saved before the client identifier
  // is, so it ends up stored although the refresh fails. The client identifier is trimmed, then
  // rejected for its missing dashes.
  model->setVendorAppClientIdentifier(" 123e4567e89b12d3a456426614174000 ");
  EXPECT_THROW(
      {
        try {
          // The inner handler checks the text and rethrows, because EXPECT_THROW has to see the
          // exception itself to check its type.
          run(model->refreshChildSessionAuthCode());
        } catch (const ValidationError& error) {
          EXPECT_EQ(error.localizedDescription(), "Invalid Varnel Mobile app identifier");
          throw;
        }
      },
      ValidationError);
  EXPECT_EQ(storedDefault(kLastBundleIdentifierDefaultsKey).toString(), "com.example.app");
  EXPECT_FALSE(storedDefault(kLastClientIdentifierDefaultsKey).isValid());
  EXPECT_EQ(model->vendorAppClientIdentifier(), "123e4567e89b12d3a456426614174000");
  EXPECT_FALSE(model->isRefreshingChildAuthCode());
  EXPECT_TRUE(services.empty());
}

TEST_F(ViewModelLinkTest, RefreshingFlagCoversTheRequestAndAFailureKeepsTheOldCode) {
  const auto model = signedInModel();
  model->setVendorAppBundleIdentifier("com.example.app");
  refreshAndBuild(*model);
  const auto link = model->qrCodeURL();

  // The gate holds the server's answer back, so the flag can be seen while the request is pending.
  // It must already be up when the start call returns, before settle().
  Gate<std::string> server;
  customerApi->onCode = [&](std::optional<std::string>) { return server.wait(); };
  model->startChildSessionAuthCodeRefresh();
  EXPECT_TRUE(model->isRefreshingChildAuthCode());
  server.fail(httpFailure("Response status code was unacceptable: 401.", 401));
  settle(*model);
  EXPECT_FALSE(model->isRefreshingChildAuthCode());
  EXPECT_EQ(model->errorDescription(), "Response status code was unacceptable: 401.");
  EXPECT_EQ(model->childSessionAuthCode(ActivationFlow::legacy), "CODE-1");
  EXPECT_EQ(model->qrCodeURL(), link);
}

TEST_F(ViewModelLinkTest, IdentifiersThatCannotBeSchemesNeverEndTheProgram) {
  const auto model = makeViewModel();
  model->setURLAction(URLAction::diags);

  // Fails the check: reported, and the link is still built from it.
  model->setVendorAppBundleIdentifier("com");
  model->buildQRCodeURL();
  EXPECT_TRUE(model->isError());
  EXPECT_EQ(model->errorDescription(), "Invalid bundle identifier");
  EXPECT_EQ(model->qrCodeURL(), "com://link.test.invalid/diags?activation_type=qr_desktop");

  // Passes the check, but no scheme starts with a digit: no link, no alert.
  model->setIsError(false);
  model->setVendorAppBundleIdentifier("1abc.def");
  model->buildQRCodeURL();
  EXPECT_FALSE(model->isError());
  EXPECT_EQ(model->qrCodeURL(), std::nullopt);

  // Fails both: reported, no link, and never a link with another scheme.
  model->setVendorAppBundleIdentifier(" com.example.app");
  // Building does not trim as the refresh does: the leading space stays, fails the check and
  // cannot begin a scheme.
  model->buildQRCodeURL();
  EXPECT_TRUE(model->isError());
  EXPECT_EQ(model->qrCodeURL(), std::nullopt);
}

TEST_F(ViewModelLinkTest, EnvironmentChangeForgetsCodesAndSignsOutOfBothFlows) {
  const auto model = signedInModel();
  model->setVendorAppBundleIdentifier("com.example.app");
  model->setVendorAppClientIdentifier(kClientID);
  refreshAndBuild(*model);
  model->setActivationFlow(ActivationFlow::modern);
  run(model->activationFlowDidChange());
  ASSERT_EQ(services.size(), 1u);

  model->environmentDidChange();
  settle(*model);
  EXPECT_EQ(storedDefault(kEnvironmentDefaultsKey).toString(), "production");
  EXPECT_EQ(model->childSessionAuthCode(ActivationFlow::legacy), std::nullopt);
  // The revocation carries the old token, so the model must still have it when it signs out.
  EXPECT_EQ(customerApi->calls.back(), (Call{"revoke", {"sess-1"}}));
  // The old service was dropped; the log-out ran on a new one.
  ASSERT_EQ(services.size(), 2u);
  EXPECT_EQ(services[1]->calls, std::vector<std::string>{"logout"});
  EXPECT_EQ(model->existingModernAuthenticationService(), services[1]);
  EXPECT_FALSE(model->isAuthenticated());
  EXPECT_FALSE(model->isLoading());
}

}  // namespace
}  // namespace pexamo::testing_fakes
