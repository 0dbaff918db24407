// The calls' echo canceller: a mediastreamer filter over the WebRTC audio
// processing library's echo canceller, in place of mediastreamer's speex one.
#pragma once

struct _MSFactory;

namespace velkor::tel {

// The filter's name, as liblinphone's [sound] ec_filter names it.
inline constexpr const char* kEchoCancellerFilter = "VelkorWebRtcEC";

// Makes the filter known to `factory` (again: no effect).
void registerEchoCanceller(_MSFactory* factory);

} // namespace velkor::tel
