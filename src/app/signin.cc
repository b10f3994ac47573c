// Sign-in by e-mail code, the account refresh, and the two ways out: the user's own sign-out
// and the one forced by the service refusing the token (status 401).

#include <cctype>

#include "app/app.h"
#include "app/messages.h"
#include "service/api.h"

namespace vx::app {
namespace {

std::string trimSpace(std::string_view s) {
  // The cast to unsigned char keeps bytes above 127, as in UTF-8, from reaching isspace as
  // negative values, which is undefined.
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string lowerCase(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Only status 401 counts as refused; other service errors and transport errors keep the token.
bool refusedToken(const Error& err) {
  const auto* e = err.find<service::APIError>();
  return e && e->status == 401;
}

}  // namespace

Error App::RequestCode(const std::string& typed) {
  const std::string email = trimSpace(lowerCase(typed));
  if (email.find('@') == std::string::npos) {
    set([](ViewState& v) { v.error = std::string(kEnterEmail); });
    return {};
  }
  set([](ViewState& v) {
    v.busy = true;
    v.error.clear();
  });
  // With no client, errNoServer goes through fail like any network error, so the page shows the
  // same text.
  auto challenge = api_ ? api_->RequestCode(email) : Result<std::string>(service::errNoServer());
  if (!challenge.ok()) {
    (void)fail(challenge.error());
    return {};
  }
  // Written only after success, so a failed request keeps any earlier challenge id.
  challengeID_ = *challenge;
  // The address is stored, and the constructor copies the stored email into the view, so it
  // reappears after a restart.
  store_.update([&](State& s) { s.email = email; });
  set([&](ViewState& v) {
    v.busy = false;
    v.stage = "code";
    v.email = email;
    v.message = std::string(kCodeSentTo) + email;
  });
  return {};
}

Error App::VerifyCode(const std::string& typed) {
  const std::string code = trimSpace(typed);
  if (code.empty()) {
    set([](ViewState& v) { v.error = std::string(kEnterCode); });
    return {};
  }
  set([](ViewState& v) {
    v.busy = true;
    v.error.clear();
  });
  auto token =
      api_ ? api_->VerifyCode(challengeID_, code) : Result<std::string>(service::errNoServer());
  if (!token.ok()) {
    (void)fail(token.error());
    return {};
  }
  // The token is stored before refresh runs, and a 401 from that refresh clears it again through
  // signedOut.
  store_.update([&](State& s) { s.token = *token; });
  set([](ViewState& v) {
    v.busy = false;
    v.stage = "main";
    v.message.clear();
  });
  // Runs on the caller's thread here; startup hands the same call to the spawner instead.
  refresh();
  return {};
}

void App::BackToLogin() {
  set([](ViewState& v) {
    v.stage = "login";
    v.message.clear();
    v.error.clear();
  });
}

void App::refresh() {
  auto me = api_ ? api_->Me() : Result<service::Me>(service::errNoServer());
  if (me.ok()) {
    // A success clears only the unreachable-service text and leaves any other error in place.
    clearNoServer();
    return;
  }
  if (refusedToken(me.error())) {
    signedOut();
    return;
  }
  const std::string text = friendly(me.error());
  set([&](ViewState& v) { v.error = text; });
}

void App::Refresh() {
  // With no stored token nothing is fetched, so Refresh on the login screen does nothing.
  if (!store_.get().token.empty()) refresh();
}

void App::signedOut() {
  // The session ends first, with an empty reason, and the message is then replaced by
  // kSignInAgain.
  disconnect("");
  store_.update([](State& s) {
    s.token.clear();
    // AutoConnect is dropped with the token, so no automatic connect is tried without a valid
    // sign-in.
    s.autoConnect = false;
  });
  set([](ViewState& v) {
    v.stage = "login";
    v.message = std::string(kSignInAgain);
  });
}

void App::Logout() {
  // The session is ended and the service is told while the old token is still stored; signedOut
  // clears the token only afterwards.
  disconnect("");
  if (api_) (void)api_->Logout();  // still with the old token; the answer does not matter
  signedOut();
  set([](ViewState& v) { v.message.clear(); });
}

}  // namespace vx::app
