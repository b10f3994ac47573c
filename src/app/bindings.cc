/*
 * Maps the page's method names to calls on App through a table built once, on first use. call
 * looks the name up, checks that the arguments are a JSON array, and passes both to the handler.
 * Every handler returns null or the view state, so the page learns of a failure only from the
 * "state" event that App::set sends.
 */
#include "app/bindings.h"

#include <map>

namespace vx::app {
namespace {

// The first argument as text; anything else reads as empty.
std::string stringArg(const shell::Json& args) {
  // call has already checked that args is an array. A number, a null or a missing first argument
  // gives an empty string, which RequestCode and VerifyCode turn into their enter-email and
  // enter-code prompts.
  return !args.empty() && args[0].is_string() ? args[0].get<std::string>() : std::string();
}

using Handler = std::function<Result<shell::Json>(App&, const shell::Json&)>;

// Methods that return an error always return none: failures reach the page through the view.
const std::map<std::string, Handler, std::less<>>& handlers() {
  // std::less<> lets find take the string_view directly, without building a std::string for each
  // call.
  static const std::map<std::string, Handler, std::less<>> table = {
      {"GetState", [](App& a, const shell::Json&) -> Result<shell::Json> {
         return shell::Json(toJson(a.GetState()));
       }},
      {"OpenLog", [](App& a, const shell::Json&) -> Result<shell::Json> {
         a.OpenLog();
         return shell::Json(nullptr);
       }},
      {"RequestCode", [](App& a, const shell::Json& args) -> Result<shell::Json> {
         (void)a.RequestCode(stringArg(args));
         return shell::Json(nullptr);
       }},
      {"VerifyCode", [](App& a, const shell::Json& args) -> Result<shell::Json> {
         (void)a.VerifyCode(stringArg(args));
         return shell::Json(nullptr);
       }},
      {"BackToLogin", [](App& a, const shell::Json&) -> Result<shell::Json> {
         a.BackToLogin();
         return shell::Json(nullptr);
       }},
      {"Refresh", [](App& a, const shell::Json&) -> Result<shell::Json> {
         a.Refresh();
         return shell::Json(nullptr);
       }},
      {"Logout", [](App& a, const shell::Json&) -> Result<shell::Json> {
         a.Logout();
         return shell::Json(nullptr);
       }},
  };
  return table;
}

}  // namespace

Result<shell::Json> AppBindings::call(std::string_view method, const shell::Json& args) {
  const auto& table = handlers();
  // The name is checked before the arguments, so an unknown method is reported even when its
  // arguments are malformed.
  auto it = table.find(method);
  if (it == table.end()) return Error("unknown method " + std::string(method));
  if (!args.is_array()) return Error("arguments must be a list");
  return it->second(app_, args);
}

}  // namespace vx::app
