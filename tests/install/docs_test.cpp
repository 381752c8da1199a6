// The manual pages and the bash completions name every option the programs accept (the sender's
// from its parser's own tables, the receiver's from its --help), and the example service
// configuration is a command line the sender accepts for daemon use.
#include <getopt.h>
#include <gtest/gtest.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "support/lab.h"

static bool isNameChar(char c) {
    return isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
}

// The page as a reader sees it: rendered without line breaks inside its paragraphs, bold and
// underline overstrikes removed.
static std::string renderPage(const std::string& page) {
    ProgramResult r = runProgram({MANDOC, "-T", "ascii", "-O", "width=1000", page}, 20000);
    EXPECT_EQ(r.status, 0) << "mandoc (" MANDOC "): " << r.err;
    std::string text;
    for (char c : r.out) {
        if (c == '\b' && !text.empty())
            text.pop_back();
        else
            text += c;
    }
    return text;
}

// True when `option` ("--file", "-f") stands in the text as a word of its own.
static bool namesOption(const std::string& text, const std::string& option) {
    for (size_t at = text.find(option); at != std::string::npos; at = text.find(option, at + 1)) {
        bool startsWord = at == 0 || !isNameChar(text[at - 1]);
        size_t end = at + option.size();
        bool endsWord = end == text.size() || !isNameChar(text[end]);
        if (startsWord && endsWord)
            return true;
    }
    return false;
}

// Every "--name" word of the text, in order of appearance.
static std::vector<std::string> longOptionWords(const std::string& text) {
    std::vector<std::string> words;
    for (size_t at = text.find("--"); at != std::string::npos; at = text.find("--", at + 1)) {
        if (at > 0 && isNameChar(text[at - 1]))
            continue;
        size_t end = at + 2;
        while (end < text.size() && isNameChar(text[end]))
            end++;
        if (end > at + 2)
            words.push_back(text.substr(at, end - at));
        at = end - 1;
    }
    return words;
}

static std::set<std::string> senderLongNames() {
    std::set<std::string> names;
    for (const option* o = senderLongOptions(); o->name; o++)
        names.insert(std::string("--") + o->name);
    return names;
}

// The words between `from` and the first `to` after it.
static std::string between(const std::string& text, const std::string& from,
                           const std::string& to) {
    size_t start = text.find(from);
    if (start == std::string::npos)
        return "";
    size_t end = text.find(to, start + from.size());
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

static const std::string SENDER_PAGE = DIST_DIR "/man/brolvane.1";
static const std::string RECEIVER_PAGE = DIST_DIR "/man/brolvane-receive.1";
static const std::string SENDER_COMPLETION = DIST_DIR "/completion/brolvane.bash";
static const std::string RECEIVER_COMPLETION = DIST_DIR "/completion/brolvane-receive.bash";

TEST(SenderPage, NamesEveryLongAndShortOptionOfTheParser) {
    std::string page = renderPage(SENDER_PAGE);
    ASSERT_NE(page.find("EXIT STATUS"), std::string::npos);
    int longNames = 0;
    for (const option* o = senderLongOptions(); o->name; o++, longNames++)
        EXPECT_TRUE(namesOption(page, std::string("--") + o->name)) << o->name;
    EXPECT_EQ(longNames, 61); // with --key, --new-key, --allow, --json, --crypto-threads, --help
                              // and --version
    for (const char* c = senderShortOptions(); *c; c++) {
        if (*c != ':') {
            EXPECT_TRUE(namesOption(page, std::string("-") + *c)) << *c;
        }
    }
}

TEST(SenderPage, DescribesOnlyOptionsTheParserAccepts) {
    std::string page = renderPage(SENDER_PAGE);
    // Synopsis and option descriptions, up to the section after them.
    std::string options = between(page, "SYNOPSIS", "ENVIRONMENT");
    ASSERT_FALSE(options.empty());
    std::set<std::string> accepted = senderLongNames();
    // The usage line names --print-seed, which the parser refuses; the page says so.
    accepted.insert("--print-seed");
    for (const std::string& word : longOptionWords(options))
        EXPECT_TRUE(accepted.count(word)) << word << " is described but not accepted";
}

// The completion's word list and the options its `case $prev` treats as taking a value.
struct Completion {
    std::set<std::string> offered;
    std::set<std::string> takingValue;
};

static Completion readCompletion(const std::string& path) {
    std::string script = readFile(path);
    Completion c;
    std::string list = between(script, "opts=\"", "\"\n");
    for (const std::string& w : longOptionWords(list))
        c.offered.insert(w);
    // Pattern lines of the case arms are those that begin with an option.
    std::string cases = between(script, "case $prev in", "esac");
    size_t line = 0;
    while (line < cases.size()) {
        size_t next = cases.find('\n', line);
        if (next == std::string::npos)
            next = cases.size();
        size_t at = cases.find_first_not_of(" \t", line);
        if (at < next && cases[at] == '-') {
            while (at < next) {
                size_t end = at;
                while (end < next && isNameChar(cases[end]))
                    end++;
                if (end > at && cases[at] == '-')
                    c.takingValue.insert(cases.substr(at, end - at));
                at = end + 1;
            }
        }
        line = next + 1;
    }
    return c;
}

TEST(SenderCompletion, OffersEveryLongNameAndCompletesOnlyValuesOfOptionsThatTakeOne) {
    Completion c = readCompletion(SENDER_COMPLETION);
    ASSERT_FALSE(c.offered.empty());
    std::set<std::string> withValue;
    for (const option* o = senderLongOptions(); o->name; o++) {
        std::string name = std::string("--") + o->name;
        // Underscore and camel-case spellings are accepted but not offered.
        bool plain = true;
        for (const char* p = o->name; *p; p++)
            plain = plain && (islower(static_cast<unsigned char>(*p)) || *p == '-');
        if (plain) {
            EXPECT_TRUE(c.offered.count(name)) << name << " not offered";
        }
        if (o->has_arg == required_argument) {
            withValue.insert(name);
            if (o->val < 0x100)
                withValue.insert(std::string("-") + char(o->val));
            if (plain) {
                EXPECT_TRUE(c.takingValue.count(name)) << name << " takes a value";
            }
        }
    }
    std::set<std::string> accepted = senderLongNames();
    for (const std::string& w : c.offered)
        EXPECT_TRUE(accepted.count(w)) << w << " offered but not accepted";
    for (const std::string& w : c.takingValue)
        EXPECT_TRUE(withValue.count(w)) << w << " completes a value but takes none";
}

// The unit's command line, then the options its example configuration gives in `variable`, as
// systemd splits an unquoted $VARIABLE: at white space.
static std::vector<std::string> serviceCommandLine(const std::string& unit, const std::string& conf,
                                                   const std::string& variable) {
    std::string line = between(readFile(DIST_DIR "/systemd/" + unit + ".in"), "\nExecStart=", "\n");
    std::vector<std::string> words = splitWords(line.substr(strlen("\nExecStart=")));
    EXPECT_GE(words.size(), 2u);
    EXPECT_EQ(words.back(), "$" + variable);
    words.pop_back();
    std::string prefix = "\n" + variable + "=\"";
    std::string opts = between(readFile(DIST_DIR "/systemd/" + conf), prefix, "\"");
    EXPECT_FALSE(opts.empty()) << conf << " sets no " << variable;
    if (!opts.empty()) {
        for (const std::string& w : splitWords(opts.substr(prefix.size())))
            words.push_back(w);
    }
    return words;
}

TEST(ServiceConfig, ExampleIsADaemonCommandLineTheSenderAccepts) {
    std::vector<std::string> words =
        serviceCommandLine("brolvane@.service", "example.conf", "BROLVANE_OPTS");
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    static CommandLine cl;
    initCommandLine(&cl);
    ASSERT_EQ(parseCommandLine(&cl, int(argv.size() - 1), argv.data()), 0);
    EXPECT_EQ(cl.daemonMode, 1);
    EXPECT_TRUE(cl.config.flags & CFG_NO_KEYBOARD);
    // Without a keyboard only these start a transfer; without a file it would send /dev/null.
    EXPECT_TRUE(cl.config.minReceivers > 0 || cl.config.maxWait > 0 || cl.config.autostart > 0);
    EXPECT_NE(cl.source.fileName, nullptr);
    EXPECT_NE(cl.interfaceName, nullptr);
    EXPECT_GT(cl.config.maxWait, 0);
    EXPECT_EQ(cl.config.governorCount, 1);
    // A dead machine must not hold the lab for minutes, and the lab's NIC is the operator's pick.
    EXPECT_EQ(cl.config.retriesUntilDrop, 30);
    EXPECT_STRNE(cl.interfaceName, "eth0");
}

// The receiver's options as its --help lists them; empty when the receiver is not built.
static std::set<std::string> receiverHelpOptions() {
    std::set<std::string> names;
    ProgramResult r = runProgram({RECEIVER_BINARY, "--help"}, 10000);
    EXPECT_EQ(r.status, 0) << r.err;
    for (const std::string& w : longOptionWords(r.out + r.err))
        names.insert(w);
    return names;
}

TEST(ReceiverDocs, PageAndCompletionNameEveryOptionOfItsHelp) {
    if (std::string(RECEIVER_BINARY).empty())
        GTEST_SKIP() << "brolvane-receive is not built in this tree";
    std::set<std::string> options = receiverHelpOptions();
    ASSERT_TRUE(options.count("--version")) << "no --version in --help";
    std::string page = renderPage(RECEIVER_PAGE);
    Completion c = readCompletion(RECEIVER_COMPLETION);
    for (const std::string& o : options) {
        EXPECT_TRUE(namesOption(page, o)) << o << " not in the page";
        EXPECT_TRUE(c.offered.count(o)) << o << " not offered by the completion";
    }
    for (const std::string& w : c.offered)
        EXPECT_TRUE(options.count(w)) << w << " offered but not in --help";
}

TEST(ServiceConfig, ReceiverExampleIsALoopingCommandLineTheReceiverAccepts) {
    if (std::string(RECEIVER_BINARY).empty())
        GTEST_SKIP() << "brolvane-receive is not built in this tree";
    std::vector<std::string> words = serviceCommandLine(
        "brolvane-receive@.service", "receive-example.conf", "BROLVANE_RECEIVE_OPTS");
    ASSERT_GE(words.size(), 1u);
    words[0] = RECEIVER_BINARY;
    bool loop = false, file = false;
    for (const std::string& w : words) {
        loop = loop || w == "--loop";
        file = file || w == "--file";
    }
    EXPECT_TRUE(loop);
    EXPECT_TRUE(file) << "the example writes to no configured file or device";
    // Every option is checked as it is read; --help, read last, then ends the run with status 0.
    words.push_back("--help");
    ProgramResult r = runProgram(words, 10000);
    EXPECT_EQ(r.status, 0) << r.err;
}
