// Process-wide matters of the platform: settings needed before the helper starts serving.
#ifndef VELMORA_PLATFORM_PROCESS_H_
#define VELMORA_PLATFORM_PROCESS_H_

namespace velmora {

// A write to a connection the peer has closed must fail with an error, not end the process;
// standard output and error take the bytes written to them unchanged; the process may open as
// many files and sockets as the system lets it (on POSIX the soft limit is raised to the hard
// one: Debian's soft limit of 1,024 is less than the front may keep open beside the scans'
// and the deliveries' own sockets).
void prepareProcess();

}  // namespace velmora

#endif  // VELMORA_PLATFORM_PROCESS_H_
