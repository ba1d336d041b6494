// "/signup.html": the signup form and, when all four of its fields are sent, the signup itself
// (GET, like the form). The checks are a function of their own, so their order is tested
// without a page. Main thread only, like every page.
#pragma once

#include <string>
#include <string_view>

class CTracker;

// What a signup attempt sends.
struct SignupFields {
  std::string login;
  std::string password;
  std::string verify;
  std::string email;
};

// The paragraph of the first check that fails, in the page's order: every field filled in; a
// name of at most vorb_name_length bytes that neither starts nor ends with a blank and holds no
// ":" (Basic credentials split at the first one, so such a name could never log in); an e-mail
// address with an "@" and a "."; matching passwords; a name no user has yet (byte for byte).
// Empty when the signup may go ahead.
std::string SignupRefusal(const CTracker& tracker, const SignupFields& fields);
