// The private network lab: every test process runs in a network namespace of its own (entered by
// the test main before any test), and topology tests build named hosts there: namespaces joined
// by veth pairs to one bridge. Nothing here touches the machine's real interfaces.
#pragma once

#include <stdint.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <string>
#include <vector>

// Moves the calling process into a new network namespace with lo up. Call before any thread
// exists. Returns false (with a message) when that is impossible.
bool labEnterPrivateNetwork();

struct ProgramResult {
    int status;      // exit status, or 128 + signal
    bool timedOut;   // killed at the deadline
    std::string out; // standard output
    std::string err; // standard error
};

// Runs a program to its end (killed after timeoutMs), standard input from /dev/null unless
// stdinPath is given. With netnsFd >= 0 it runs in that network namespace.
ProgramResult runProgram(const std::vector<std::string>& argv, int timeoutMs,
                         const char* stdinPath = nullptr, int netnsFd = -1);

// Runs a shell command in the current namespace; returns its exit status.
int labShell(const std::string& command);

// The words of text split at blanks, spaces and tabs (a run of them is one separator; no
// quoting): a unit file's values, a filter command, the options a benchmark is given.
std::vector<std::string> splitWords(const std::string& text);

class Lab {
  public:
    Lab();
    ~Lab(); // ends every spawned process and deletes every namespace, also after a failure
    Lab(const Lab&) = delete;
    Lab& operator=(const Lab&) = delete;
    // Ends and deletes everything as the destructor does, then starts again with an empty
    // bridge: a lab as new, for a test that runs several cases in turn.
    void reset();

    // A new host; its lo comes up unless loopbackUp is false.
    void addHost(const std::string& host, bool loopbackUp = true);
    // A veth interface named ifName in host, plugged into the bridge (br0, or one made with
    // addBridge), up, with the address cidr ("10.9.0.2/24"; "" for none) and, when
    // withBroadcast, the subnet's broadcast address.
    void addInterface(const std::string& host, const std::string& ifName, const std::string& cidr,
                      bool withBroadcast = true, const std::string& bridge = "br0");
    // A further bridge ("br1"): a second LAN for hosts with two interfaces.
    void addBridge(const std::string& bridge);
    // A further address on ifName, labelled (e.g. "eth0:1").
    void addAlias(const std::string& host, const std::string& ifName, const std::string& cidr,
                  const std::string& label);
    // Takes the bridge end of host's ifName down: the host sees its link down.
    void setPeerDown(const std::string& host, const std::string& ifName);
    // Routes for broadcast and multicast through ifName (hosts have no default route).
    void addRoutes(const std::string& host, const std::string& ifName);
    // Runs an `ip` command line ("addr show") inside the host.
    int ip(const std::string& host, const std::string& args);
    // Permanent neighbour entries in host, on ifName, for `count` consecutive addresses from
    // `first`, all at the link address `lladdr`. The kernel's neighbour table is shared by every
    // namespace and collects its garbage past 1024 entries: a host that replies to a thousand
    // peers would otherwise lose replies to that collection. 0 when every entry is in place.
    int addNeighbours(const std::string& host, const std::string& ifName, const std::string& first,
                      int count, const std::string& lladdr);
    // The host drops `percent` % of the UDP datagrams that arrive for `port` (nftables); 0 when
    // the rule is in place.
    int loseShare(const std::string& host, int port, int percent);

    // Descriptor of the host's network namespace (owned by the lab).
    int netnsFd(const std::string& host);
    // Starts a program inside the host with its output going to the given files ("" = discard).
    // The lab kills it at the end if it still runs.
    pid_t spawn(const std::string& host, const std::vector<std::string>& argv,
                const std::string& outPath = "", const std::string& errPath = "",
                const std::string& inPath = "");
    // Waits for a spawned process; kills it after timeoutMs. Returns its status (128 + signal
    // when killed), or -1 when it was not found.
    int wait(pid_t pid, int timeoutMs);
    // As wait, and fills *usage with the process's resource use (CPU time, peak memory).
    int wait(pid_t pid, int timeoutMs, struct rusage* usage);

    // Switches the calling thread into the host's namespace until the returned guard goes.
    class Enter {
      public:
        Enter(Lab& lab, const std::string& host);
        ~Enter();

      private:
        int saved_;
    };

  private:
    void createBridge();
    void destroy();
    struct Host {
        std::string name;
        std::string ns;
        int fd;
    };
    Host* find(const std::string& host);
    std::string bridgeNs_;
    struct Peer {
        std::string key; // host "/" interface
        std::string name;
    };
    std::vector<Host> hosts_;
    std::vector<Peer> peers_;
    std::vector<pid_t> children_;
    int nextPeer_ = 0;
};

// Milliseconds of the monotonic clock, for timing what a test runs.
int64_t monotonicMs();

// Reads a whole file ("" when it cannot be read).
std::string readFile(const std::string& path);
// Writes text as the whole file at path, then gives the file `mode` when one is given. False,
// with a test failure, when it cannot.
bool writeFile(const std::string& path, const std::string& text, int mode = -1);
// A fresh temporary file path under the test's scratch directory.
std::string tempPath(const std::string& stem);
