// The agent a copy of the fake draws: compiled once per agent, so the rest
// of the fake compiles once for all of them.

#ifndef TV_FAKE_AGENT
#error TV_FAKE_AGENT names the agent this program draws
#endif

namespace tv::fakeagent {

extern const char* const kAgentName;
const char* const kAgentName = TV_FAKE_AGENT;

}  // namespace tv::fakeagent
