#pragma once

#include <functional>
#include <string>

namespace zavrino::testing {

/// Runs `work` in a forked child of the test process (as another user, in a namespace of its own, … as
/// `work` makes it) and answers the text it gave back; "the child ended abnormally" when the child did
/// not end by itself.
std::string answerFromChild(const std::function<std::string()>& work);

}  // namespace zavrino::testing
