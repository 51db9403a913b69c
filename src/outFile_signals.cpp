// The process-wide signal policy of the output files.
#include "outFile_signals.h"

#include <cerrno>

#include "outFile_temp.h"

namespace {

// SIGPIPE among them: standard output closed by its reader (fyrnol ... | head) ends the run
// as any writer, but not before the temporary file is gone.
const int CLEANUP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// On whichever thread takes the signal (a library's worker, the CUDA runtime's helpers):
// the table of temporary files takes a handler on any thread. Where a file is still being
// created, its creator ends the process instead.
extern "C" void removeTempsAndReraise(int sig)
{
    const int saved = errno;
    if (removeLiveTemps(sig))
        endBySignal(sig);
    errno = saved;
}

bool hasDefaultAction(int sig)
{
    struct sigaction old;
    return sigaction(sig, nullptr, &old) == 0 && !(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_DFL;
}

} // namespace

// The default action, raised again with the signal let through: the process ends at once,
// with the signal's own status.
void endBySignal(int sig)
{
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(sig);
}

sigset_t cleanupSignals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int s : CLEANUP_SIGNALS)
        sigaddset(&set, s);
    return set;
}

void guardOutputSignals()
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    struct sigaction sa = {};
    sa.sa_handler = removeTempsAndReraise;
    sa.sa_mask = cleanupSignals();
    for (int s : CLEANUP_SIGNALS)
        if (hasDefaultAction(s))
            sigaction(s, &sa, nullptr);
    // A write past the file-size limit then fails (EFBIG) as on a full disk, and is cleaned
    // up as such, instead of ending the process with the file half-written.
    if (hasDefaultAction(SIGXFSZ))
        signal(SIGXFSZ, SIG_IGN);
}
