// What a service's main process leaves behind in its session. The library starts every
// program as the leader of a session of its own, so the session's id is the program's pid, and
// that number is not given to another process while any member of the session lives.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "sys.hpp"

namespace vemod {

// Whether the session whose id is sid may have members left, found without a look at every
// process: its leader's process group still has one (members stay in it unless they leave it),
// or vemod, the subreaper that the leader's children come to, has a child that is none of
// known (a process it watches or a failure command it runs).
bool session_may_have_members(int sid, const std::function<bool(int)>& known);

// Pidfds of the processes in the session whose id is sid, sid itself left out. Members are
// found in /proc and each is confirmed through its pidfd, so a pid reused meanwhile is no
// member.
std::vector<UniqueFd> session_members(int sid);

// Whether the process pid was launched by a vemod of the store root: its environment, as it
// began, names a vemod and the root. False when it cannot be read (another user's process).
bool launched_by_vemod(int pid, const std::string& root);

// Sends sig to each member that has not ended; the number that were sent it.
int signal_members(const std::vector<UniqueFd>& members, int sig);

// The members still running.
int live_members(const std::vector<UniqueFd>& members);

} // namespace vemod
