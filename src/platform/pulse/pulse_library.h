// PulseAudio's client library is loaded at run time, not linked: libcorvane.so then loads and
// converts files on a machine without it, where its capture exports find no server, as they
// would when none answers.
#pragma once

namespace platform {

// True when libpulse.so.0 is loaded with every function that the backend calls. The library is
// looked for once, by the first call, and stays loaded.
bool PulseLibraryLoaded();

}  // namespace platform
