// Private network namespaces for tests: the process's own, and bridged hosts built with `ip`.
#include "support/lab.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// Builds small test networks out of Linux network namespaces and runs programs in them under a
// time limit. A Lab owns one namespace with the bridge and one per host; each interface is a veth
// pair with one end in the host and the other as a bridge port. A host has to be added before its
// interfaces, addresses and routes, since those methods look it up by name. Programs start through
// startChild and are reaped by waitChild, both for runProgram and for a Lab, which remembers
// spawned children so that destroy can kill those nobody waited for. Failed setup commands are
// recorded as test failures and do not stop the test.
int64_t monotonicMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Moves the calling thread into a new, empty network namespace; threads it starts later inherit
// it. Call it before opening sockets, since a socket stays in the namespace where it was created.
bool labEnterPrivateNetwork() {
    if (unshare(CLONE_NEWNET) < 0) {
        perror("unshare(CLONE_NEWNET) (tests need root)");
        return false;
    }
    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq req{};
    strcpy(req.ifr_name, "lo");
    bool ok = sock >= 0 && ioctl(sock, SIOCGIFFLAGS, &req) == 0;
    req.ifr_flags |= IFF_UP;
    ok = ok && ioctl(sock, SIOCSIFFLAGS, &req) == 0;
    if (!ok)
        perror("bringing lo up");
    if (sock >= 0)
        close(sock);
    return ok;
}

// Returns the whole file, zero bytes included. A file that cannot be opened gives an empty string,
// the same as an empty file.
std::string readFile(const std::string& path) {
    std::string text;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        return text;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    fclose(f);
    return text;
}

// A negative mode leaves the permissions to fopen and the umask. Otherwise chmod sets them
// exactly, whatever the umask.
bool writeFile(const std::string& path, const std::string& text, int mode) {
    FILE* f = fopen(path.c_str(), "wb");
    bool ok = f && fwrite(text.data(), 1, text.size(), f) == text.size();
    // Buffered data may reach the disk only at fclose, so a full disk can show up here first.
    if (f && fclose(f) != 0)
        ok = false;
    if (ok && mode >= 0 && chmod(path.c_str(), mode_t(mode)) != 0)
        ok = false;
    if (!ok)
        ADD_FAILURE() << "cannot write " << path << ": " << strerror(errno);
    return ok;
}

// The list is allocated once and not freed, so it is still there when the exit handler walks it.
static std::vector<std::string>* tempPaths;
static pid_t tempOwner;

// Scratch files go when the test process ends; forked children (death tests) leave them alone.
static void removeTempFiles() {
    if (getpid() != tempOwner)
        return;
    for (const std::string& path : *tempPaths)
        unlink(path.c_str());
}

// Makes a name without creating the file. The process id separates parallel test processes and the
// counter separates calls: in process 1234 the first call with stem "out" gives a name ending in
// 1234-0-out.
std::string tempPath(const std::string& stem) {
    static int counter = 0;
    if (!tempPaths) {
        tempPaths = new std::vector<std::string>();
        tempOwner = getpid();
        atexit(removeTempFiles);
    }
    const char* dir = getenv("TMPDIR");
    std::string path = std::string(dir ? dir : "/tmp") + "/brolvane-test-" +
                       std::to_string(getpid()) + "-" + std::to_string(counter++) + "-" + stem;
    tempPaths->push_back(path);
    // A peer writing several transfers adds ".2", ".3" to the name.
    tempPaths->push_back(path + ".2");
    tempPaths->push_back(path + ".3");
    return path;
}

static void redirect(const std::string& path, int fd, int flags) {
    int f = open(path.empty() ? "/dev/null" : path.c_str(), flags, 0600);
    if (f >= 0) {
        dup2(f, fd);
        close(f);
    }
}

static pid_t startChild(const std::vector<std::string>& argv, int netnsFd, const std::string& in,
                        const std::string& out, const std::string& err) {
    pid_t pid = fork();
    // The parent leaves here, with the child's pid or -1 when fork failed. Everything below runs
    // in the child.
    if (pid != 0)
        return pid;
    // The namespace must be joined before execv so that the program's sockets open on that host. A
    // negative descriptor keeps the caller's network.
    if (netnsFd >= 0 && setns(netnsFd, CLONE_NEWNET) < 0)
        _exit(126);
    // The child leads its own process group, which lets waitChild and destroy kill its descendants
    // along with it.
    setpgid(0, 0);
    redirect(in, 0, O_RDONLY);
    redirect(out, 1, O_WRONLY | O_CREAT | O_TRUNC);
    redirect(err, 2, O_WRONLY | O_CREAT | O_TRUNC);
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // execv does not search PATH, so argv[0] has to be a path to the program.
    execv(args[0], args.data());
    // _exit skips the exit handlers and stdio buffers copied from the test process, which must not
    // run or be flushed twice.
    _exit(127);
}

// Waits for pid until the deadline; kills its process group then. Returns the status.
static int waitChild(pid_t pid, int timeoutMs, bool* timedOut, struct rusage* usage = nullptr) {
    struct rusage ignored;
    if (!usage)
        usage = &ignored;
    int64_t deadline = monotonicMs() + timeoutMs;
    int status = 0;
    *timedOut = false;
    for (;;) {
        // Polls every 2 ms instead of blocking, so that the deadline can be checked in between.
        pid_t r = wait4(pid, &status, WNOHANG, usage);
        if (r == pid)
            break;
        if (r < 0)
            return -1;
        if (monotonicMs() >= deadline) {
            *timedOut = true;
            // The group may not exist yet if the child has not reached setpgid, so the pid is
            // killed as well.
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            wait4(pid, &status, 0, usage);
            break;
        }
        usleep(2000);
    }
    // Follows the shell's convention: exit code 3 stays 3, and a death by SIGKILL (9) gives 137,
    // which is also what a killed timeout usually returns.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Output goes to files and is read after the program ends, so a program that prints a lot cannot
// block on a full pipe. Without a stdinPath it reads /dev/null.
ProgramResult runProgram(const std::vector<std::string>& argv, int timeoutMs, const char* stdinPath,
                         int netnsFd) {
    std::string out = tempPath("out"), err = tempPath("err");
    pid_t pid = startChild(argv, netnsFd, stdinPath ? stdinPath : "", out, err);
    ProgramResult r{};
    r.status = waitChild(pid, timeoutMs, &r.timedOut);
    r.out = readFile(out);
    r.err = readFile(err);
    unlink(out.c_str());
    unlink(err.c_str());
    return r;
}

std::vector<std::string> splitWords(const std::string& text) {
    std::vector<std::string> words;
    size_t at = 0;
    while ((at = text.find_first_not_of(" \t", at)) != std::string::npos) {
        size_t end = text.find_first_of(" \t", at);
        // For the last word end is npos; substr clips the length and the next search from npos
        // finds nothing, which ends the loop.
        words.push_back(text.substr(at, end - at));
        at = end;
    }
    return words;
}

int labShell(const std::string& command) {
    // The braces make the redirection cover the whole command, even one joined with &&. The
    // newline ends the command before the closing brace.
    int status = system(("{ " + command + "\n} >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

static void mustShell(const std::string& command) {
    if (labShell(command) != 0) {
        ADD_FAILURE() << "lab command failed: " << command;
    }
}

Lab::Lab() {
    createBridge();
}

Lab::~Lab() {
    destroy();
}

// The lists are cleared after destroy so that a later destroy does not kill old pids or close old
// descriptors again.
void Lab::reset() {
    destroy();
    hosts_.clear();
    peers_.clear();
    children_.clear();
    nextPeer_ = 0;
    createBridge();
}

// Each bridge namespace gets a new name, so that one still being deleted never clashes.
void Lab::createBridge() {
    static int labs = 0;
    bridgeNs_ = "brlv" + std::to_string(getpid()) + "-" + std::to_string(labs++);
    mustShell("ip netns add " + bridgeNs_);
    // Without spanning tree and forward delay a port can forward at once. With snooping off,
    // multicast is flooded to all ports like broadcast.
    mustShell("ip -n " + bridgeNs_ +
              " link add br0 type bridge stp_state 0 forward_delay 0 mcast_snooping 0");
    mustShell("ip -n " + bridgeNs_ + " link set br0 up");
}

void Lab::destroy() {
    // Children go first and descriptors are closed before the delete, because a namespace lives on
    // while a process or an open descriptor still holds it.
    for (pid_t pid : children_) {
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    for (Host& h : hosts_) {
        close(h.fd);
        labShell("ip netns del " + h.ns);
    }
    labShell("ip netns del " + bridgeNs_);
}

// The pointer goes into hosts_, so it is good only until the next addHost or reset. An unknown
// name records a test failure and gives null.
Lab::Host* Lab::find(const std::string& host) {
    for (Host& h : hosts_)
        if (h.name == host)
            return &h;
    ADD_FAILURE() << "no lab host " << host;
    return nullptr;
}

void Lab::addHost(const std::string& host, bool loopbackUp) {
    std::string ns = bridgeNs_ + "-" + host;
    mustShell("ip netns add " + ns);
    if (loopbackUp)
        mustShell("ip -n " + ns + " link set lo up");
    // The open descriptor is what setns needs later. O_CLOEXEC keeps it out of executed programs,
    // which could otherwise hold the namespace after the Lab is gone.
    int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        ADD_FAILURE() << "cannot open namespace " << ns;
    hosts_.push_back(Host{host, ns, fd});
}

// Adds a separate segment in the same bridge namespace. Hosts attached to different bridges do not
// hear each other's broadcasts.
void Lab::addBridge(const std::string& bridge) {
    mustShell("ip -n " + bridgeNs_ + " link add " + bridge +
              " type bridge stp_state 0 forward_delay 0 mcast_snooping 0");
    mustShell("ip -n " + bridgeNs_ + " link set " + bridge + " up");
}

void Lab::addInterface(const std::string& host, const std::string& ifName, const std::string& cidr,
                       bool withBroadcast, const std::string& bridge) {
    Host* h = find(host);
    if (!h)
        return;
    // Bridge ends are named p0, p1 and so on, which stays well within the kernel's short limit for
    // interface names; peers_ maps "host/interface" to them.
    std::string peer = "p" + std::to_string(nextPeer_++);
    mustShell("ip -n " + h->ns + " link add " + ifName + " type veth peer name " + peer +
              " netns " + bridgeNs_);
    mustShell("ip -n " + bridgeNs_ + " link set " + peer + " master " + bridge + " up");
    if (!cidr.empty())
        mustShell("ip -n " + h->ns + " addr add " + cidr + (withBroadcast ? " brd +" : "") +
                  " dev " + ifName);
    mustShell("ip -n " + h->ns + " link set " + ifName + " up");
    peers_.push_back(Peer{host + "/" + ifName, peer});
    // The kernel activates a link that came up later, from a work queue (a busy machine delays
    // it by seconds): until then its queue drops every datagram, and the bridge port forwards
    // nothing. A run started before would lose its announcements.
    std::string hostUp = "ip -n " + h->ns + " -o link show " + ifName;
    std::string portUp = "ip -n " + bridgeNs_ + " -d -o link show " + peer;
    // Tries up to 2000 times with 10 ms pauses, so it gives up after 20 seconds at the earliest.
    // Both ends must pass in the same round.
    int ready =
        labShell("for i in $(seq 2000); do " + hostUp + " | grep -q 'state UP' && ! " + hostUp +
                 " | grep -q 'qdisc noop' && " + portUp + " | grep -q 'state forwarding' && ! " +
                 portUp + " | grep -q 'qdisc noop' && exit 0; sleep 0.01; done; exit 1");
    EXPECT_EQ(ready, 0) << host << "/" << ifName << " did not come up";
}

void Lab::addAlias(const std::string& host, const std::string& ifName, const std::string& cidr,
                   const std::string& label) {
    Host* h = find(host);
    if (h)
        mustShell("ip -n " + h->ns + " addr add " + cidr + " brd + dev " + ifName + " label " +
                  label);
}

// Takes down the bridge end, which acts like a pulled cable: the host's interface keeps its
// addresses but loses its carrier.
void Lab::setPeerDown(const std::string& host, const std::string& ifName) {
    for (const Peer& p : peers_)
        if (p.key == host + "/" + ifName)
            return mustShell("ip -n " + bridgeNs_ + " link set " + p.name + " down");
    ADD_FAILURE() << "no interface " << ifName << " on " << host;
}

// Sends limited broadcast and all IPv4 multicast out through ifName, so a host with no default
// route can still send them.
void Lab::addRoutes(const std::string& host, const std::string& ifName) {
    Host* h = find(host);
    if (!h)
        return;
    mustShell("ip -n " + h->ns + " route add 255.255.255.255/32 dev " + ifName);
    mustShell("ip -n " + h->ns + " route add 224.0.0.0/4 dev " + ifName);
}

// Returns the command's status without recording a failure for it, so a test can expect a command
// to fail.
int Lab::ip(const std::string& host, const std::string& args) {
    Host* h = find(host);
    return h ? labShell("ip -n " + h->ns + " " + args) : -1;
}

int Lab::addNeighbours(const std::string& host, const std::string& ifName, const std::string& first,
                       int count, const std::string& lladdr) {
    Host* h = find(host);
    if (!h)
        return -1;
    // One batch file serves all entries, so a large count does not start one ip process per
    // neighbour.
    std::string batch = tempPath("neighbours");
    FILE* f = fopen(batch.c_str(), "w");
    if (!f)
        return -1;
    in_addr_t base = ntohl(inet_addr(first.c_str()));
    for (int i = 0; i < count; i++) {
        in_addr a{htonl(base + uint32_t(i))};
        fprintf(f, "neigh replace %s lladdr %s dev %s nud permanent\n", inet_ntoa(a),
                lladdr.c_str(), ifName.c_str());
    }
    fclose(f);
    int status = labShell("ip -n " + h->ns + " -batch " + batch);
    unlink(batch.c_str());
    return status;
}

int Lab::loseShare(const std::string& host, int port, int percent) {
    Host* h = find(host);
    if (!h)
        return -1;
    // The random number runs from 0 to 99, so percent 30 drops 0 to 29. The quotes keep the shell
    // from taking < as a redirection. Rules add up: a second call with 50 on the same port leaves
    // a quarter of the datagrams.
    std::string nft = "ip netns exec " + h->ns + " nft ";
    return labShell(nft + "add table ip loss && " + nft +
                    "add chain ip loss in '{ type filter hook input priority 0; }' && " + nft +
                    "add rule ip loss in udp dport " + std::to_string(port) +
                    " numgen random mod 100 '<' " + std::to_string(percent) + " drop");
}

// The Lab keeps ownership of the descriptor and closes it in destroy; callers must not close it.
int Lab::netnsFd(const std::string& host) {
    Host* h = find(host);
    return h ? h->fd : -1;
}

pid_t Lab::spawn(const std::string& host, const std::vector<std::string>& argv,
                 const std::string& outPath, const std::string& errPath,
                 const std::string& inPath) {
    pid_t pid = startChild(argv, netnsFd(host), inPath, outPath, errPath);
    children_.push_back(pid);
    return pid;
}

int Lab::wait(pid_t pid, int timeoutMs) {
    return wait(pid, timeoutMs, nullptr);
}

int Lab::wait(pid_t pid, int timeoutMs, struct rusage* usage) {
    for (size_t i = 0; i < children_.size(); i++) {
        if (children_[i] != pid)
            continue;
        // The pid is forgotten before the wait, because once reaped its number may be reused and
        // destroy would kill a stranger. A second wait for the same pid returns -1.
        children_.erase(children_.begin() + long(i));
        bool timedOut;
        return waitChild(pid, timeoutMs, &timedOut, usage);
    }
    return -1;
}

Lab::Enter::Enter(Lab& lab, const std::string& host) {
    // Namespaces belong to threads, so this opens the calling thread's own entry. Sockets created
    // while the object lives stay in the host's network after it is gone.
    saved_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (setns(lab.netnsFd(host), CLONE_NEWNET) < 0)
        ADD_FAILURE() << "cannot enter host " << host;
}

Lab::Enter::~Enter() {
    if (setns(saved_, CLONE_NEWNET) < 0)
        abort(); // the test would go on in a host's namespace
    close(saved_);
}
