/*
 * Runs the service on its bus connection: it owns the name, answers calls and turns changes of the
 * power state into counted sleeps and real suspends. connect() has to come before run(), whose
 * single loop handles the queued messages, sends held replies, starts a due suspend and then waits
 * in poll. A valid call goes from handle_call to answer, which applies it to the PowerState and
 * passes the change to after_change; a client that leaves the bus takes the same last step.
 * Replies are only queued by the handlers and are written out by the flush in the loop.
 */
#include "service.h"

#include "bus_call.h"
#include "common.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace reference_pm
{
namespace
{

const char kBusName[] = QUORVEL_PM_BUS_NAME;
const char kObjectPath[] = QUORVEL_PM_OBJECT_PATH;
const char kInterface[] = QUORVEL_PM_BUS_NAME;
// The one list behind is_pm_method and the introspection data. A name added here also needs a
// branch in PowerState::apply, which does nothing for a name it does not know.
const char *const kMethods[] = {"aquire_lock", "release_lock", "screen_on", "screen_off"};

// The bus's own signal for a connection that left: NameOwnerChanged of its
// unique name to no owner.
const char kOwnerChangedRule[] =
    "type='signal',sender='" DBUS_SERVICE_DBUS "',interface='" DBUS_INTERFACE_DBUS "',member='NameOwnerChanged'";

// Log values are single words: blanks, controls and the characters the
// line's syntax uses are written as %XX. Of a text longer than max bytes
// only the first max are written, then "...".
std::string escape(const char *text, size_t max = std::string::npos)
{
    std::string out;
    size_t n = 0;
    // A null text, such as a header field the message lacks, gives an empty value. n counts the
    // bytes read, not those written: "a b=c" is 5 bytes and becomes "a%20b%3Dc".
    for (const char *p = text != nullptr ? text : ""; *p != '\0'; p++, n++) {
        // Tested only while a byte is left, so a text of exactly max bytes is written whole and
        // without dots.
        if (n == max)
            return out + "...";
        // Where char is signed, the bytes from 0x80 on would be negative and pass for controls;
        // unsigned, they go through unchanged and UTF-8 text stays readable.
        unsigned char c = static_cast<unsigned char>(*p);
        if (c <= 0x20 || c == 0x7f || c == '%' || c == '=' || c == '[' || c == ']') {
            char buf[4];
            snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// A call to the bus itself, its answer awaited as long as the program's
// bus calls wait; fatal when it fails.
DBusMessage *call_bus(DBusConnection *conn, DBusMessage *msg, const std::string &what)
{
    DBusError err;
    dbus_error_init(&err);
    DBusMessage *reply = dbus_connection_send_with_reply_and_block(conn, msg, QUORVEL_BUS_TIMEOUT_MS, &err);
    // The caller's reference to msg ends here, while the reply returned is the caller's to
    // release. Other messages that arrive during the wait stay queued on the connection until
    // run() handles them.
    dbus_message_unref(msg);
    if (reply == nullptr)
        fatal(what + ": " + err.name + ": " + (err.message != nullptr ? err.message : ""));
    return reply;
}

DBusMessage *bus_method(const char *method)
{
    DBusMessage *msg = dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, method);
    if (msg == nullptr)
        fatal("out of memory");
    return msg;
}

void own_name(DBusConnection *conn)
{
    DBusMessage *msg = bus_method("RequestName");
    const char *name = kBusName;
    // Without this flag the bus would put the service in a queue behind the present owner; with it
    // the request is turned down at once, and the check below ends the service.
    dbus_uint32_t flags = DBUS_NAME_FLAG_DO_NOT_QUEUE;
    dbus_message_append_args(msg, DBUS_TYPE_STRING, &name, DBUS_TYPE_UINT32, &flags, DBUS_TYPE_INVALID);
    DBusMessage *reply = call_bus(conn, msg, std::string("cannot own ") + kBusName);
    dbus_uint32_t result = 0;
    bool ok = dbus_message_get_args(reply, nullptr, DBUS_TYPE_UINT32, &result, DBUS_TYPE_INVALID);
    dbus_message_unref(reply);
    if (!ok || result != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER)
        fatal(std::string("cannot own ") + kBusName + ": it has another owner");
}

void follow_owners(DBusConnection *conn)
{
    DBusMessage *msg = bus_method("AddMatch");
    // dbus_message_append_args takes the address of a char pointer, which the array itself cannot
    // give.
    const char *rule = kOwnerChangedRule;
    dbus_message_append_args(msg, DBUS_TYPE_STRING, &rule, DBUS_TYPE_INVALID);
    dbus_message_unref(call_bus(conn, msg, "cannot follow the clients leaving the bus"));
}

// The tags a client left with that its drop line names, and how much of each.
constexpr size_t kDroppedTagsNamed = 8;
constexpr size_t kDroppedTagBytes = 64;

// One line, whatever the client held: at most kDroppedTagsNamed tags, each
// escaped and cut, then how many more.
std::string describe_dropped(const std::string &owner, const PowerState::Dropped &d)
{
    // Two locks of tag a, one of tag b and the screen, held by :1.7, give ":1.7 left the bus:
    // dropped 3 wake locks (a x2, b) and the screen-on it asked for".
    std::string what = owner + " left the bus: dropped";
    int total = 0;
    std::string tags;
    size_t named = 0;
    for (const auto &[tag, count] : d.locks) {
        total += count;
        // named goes up for the tags past the bound as well, so that the rest can be told
        // afterwards: with 10 tags, 8 are named and "and 2 more tags" follows.
        if (named++ < kDroppedTagsNamed)
            tags += (tags.empty() ? "" : ", ") + escape(tag.c_str(), kDroppedTagBytes) +
                    (count > 1 ? " x" + std::to_string(count) : "");
    }
    if (named > kDroppedTagsNamed)
        tags += " and " + std::to_string(named - kDroppedTagsNamed) + " more tags";
    if (total > 0)
        what += " " + std::to_string(total) + (total == 1 ? " wake lock (" : " wake locks (") + tags + ")";
    if (d.screen)
        what += std::string(total > 0 ? " and" : "") + " the screen-on it asked for";
    return what;
}

std::string sender_of(DBusMessage *call)
{
    const char *sender = dbus_message_get_sender(call);
    return sender != nullptr ? sender : "";
}

int ms_until(std::chrono::steady_clock::time_point when)
{
    const auto now = std::chrono::steady_clock::now();
    if (when <= now)
        return 0;
    // The cast cuts off the fraction, so one is added to wake after the moment and not before it:
    // 2.4 ms become 3. Without it the last part of a millisecond would give a timeout of 0, and
    // the loop would spin until the moment came.
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(when - now).count()) + 1;
}

} // namespace

bool is_pm_method(const char *member)
{
    return member != nullptr && std::any_of(std::begin(kMethods), std::end(kMethods),
                                            [member](const char *m) { return strcmp(member, m) == 0; });
}

Service::Service(const Options &options)
    : options_(options), faults_(options.faults), counter_(options.sleep_counter, options.layout, options.sleep_count)
{
    if (!options_.log.empty()) {
        // Opened for appending, so the lines of earlier runs stay.
        log_ = fopen(options_.log.c_str(), "a");
        if (log_ == nullptr)
            fatal("cannot open " + options_.log + ": " + strerror(errno));
    }
    // Without --suspend the pointer stays null, which is why each use of suspender_ is behind a
    // test. Both this and the log are set up before connect(), so a failure here ends the service
    // before it owns the name.
    if (options_.suspend)
        suspender_ = std::make_unique<Suspender>(options_.power_dir, options_.suspend_delay);
}

Service::~Service()
{
    if (conn_ != nullptr) {
        // libdbus wants a connection of one's own closed before its last reference is dropped.
        dbus_connection_close(conn_);
        dbus_connection_unref(conn_);
    }
    if (log_ != nullptr)
        fclose(log_);
}

void Service::connect()
{
    const char *address = options_.address.empty() ? bus_address(DBUS_BUS_SYSTEM) : options_.address.c_str();
    conn_ = bus_open(address);
    if (conn_ == nullptr)
        fatal(std::string("cannot connect to the bus at ") + address + ": " + bus_call_error());
    // Calls are read from the socket only while those read and not yet
    // handled hold less than this: a burst of calls of the bus's largest
    // message size (32 MiB) is read one at a time, not all at once.
    dbus_connection_set_max_received_size(conn_, 1024 * 1024);
    // Asked for before the name is owned: a client that calls the service by its name can then not
    // take a lock and leave without the service being told.
    follow_owners(conn_);
    own_name(conn_);
    // Comes last, so whoever sees the file can call the service at once. The unique name in it
    // exists only after the connection has been made.
    if (!options_.ready_file.empty() &&
        !write_atomically(options_.ready_file, std::to_string(getpid()) + " " + dbus_bus_get_unique_name(conn_) + "\n"))
        fatal("cannot write " + options_.ready_file + ": " + strerror(errno));
}

// Returns 0 when a stop signal has come and 1 when the bus is gone; other failures end in fatal().
int Service::run(int signal_fd)
{
    int bus_fd = -1;
    if (!dbus_connection_get_unix_fd(conn_, &bus_fd))
        fatal("the bus connection has no descriptor");
    for (;;) {
        // The queue is emptied before the poll, because messages already read, for instance during
        // the blocking calls in connect(), no longer make the socket readable and could wait there
        // unseen.
        if (!handle_queued_messages())
            return 1;
        faults_.send_due(conn_);
        dbus_connection_flush(conn_);
        // Looked at after the queued calls have been handled, so a lock among them has already
        // cancelled the suspend.
        if (suspender_ && suspender_->due())
            suspender_->start();

        // A negative descriptor is left out of the poll.
        struct pollfd fds[3] = {
            {signal_fd, POLLIN, 0}, {bus_fd, POLLIN, 0}, {suspender_ ? suspender_->ready_fd() : -1, POLLIN, 0}};
        int n = poll(fds, 3, poll_timeout());
        // After an interrupted poll the revents are still the zeros set above, so the tests below
        // do nothing and the loop starts again.
        if (n < 0 && errno != EINTR)
            fatal(std::string("poll: ") + strerror(errno));
        if (fds[0].revents & POLLIN)
            return 0;
        if (fds[2].revents & POLLIN && !finish_suspend())
            return 1;
        // Any event counts, not just POLLIN, so that a hang-up or an error is read as well and
        // libdbus notices the loss. The timeout of 0 keeps the read from blocking.
        if (fds[1].revents != 0)
            dbus_connection_read_write(conn_, 0);
        // While messages are still queued the loop goes round once more, so that what came in
        // before the loss is handled first.
        if (!dbus_connection_get_is_connected(conn_) &&
            dbus_connection_get_dispatch_status(conn_) == DBUS_DISPATCH_COMPLETE) {
            fprintf(stderr, "reference-pm-service: the bus went away\n");
            return 1;
        }
    }
}

// The wakeup count has been read: the calls that came in meanwhile (a lock
// taken as the delay ran out) are handled before the suspend goes on, and
// none after that until "mem" has been written. False when the bus went away.
bool Service::finish_suspend()
{
    // Starts as true, so that the loop goes on unless the callback finds the bus gone.
    bool connected = true;
    suspender_->finish([&] {
        // handle_queued_messages sees only what has been read from the socket, so the read has to
        // come first.
        dbus_connection_read_write(conn_, 0);
        connected = handle_queued_messages();
        dbus_connection_flush(conn_);
        if (!connected)
            suspender_->cancel();
    });
    return connected;
}

int Service::poll_timeout() const
{
    std::optional<std::chrono::steady_clock::time_point> next = faults_.next_due();
    // Takes the earlier of the two: a reply due in 40 ms and a suspend due in 300 ms make poll
    // wait about 40 ms. With neither, -1 lets it wait for a descriptor alone.
    if (suspender_ && suspender_->next_due() && (!next || *suspender_->next_due() < *next))
        next = suspender_->next_due();
    return next ? ms_until(*next) : -1;
}

// Handles the messages queued on the connection; false when the bus went away.
bool Service::handle_queued_messages()
{
    while (DBusMessage *msg = dbus_connection_pop_message(conn_)) {
        // Worked out before the message is released below. libdbus itself puts this signal in the
        // queue when the connection is lost; it does not come over the bus.
        bool disconnected = dbus_message_is_signal(msg, DBUS_INTERFACE_LOCAL, "Disconnected");
        if (dbus_message_get_type(msg) == DBUS_MESSAGE_TYPE_METHOD_CALL)
            handle_call(msg);
        else if (dbus_message_is_signal(msg, DBUS_INTERFACE_DBUS, "NameOwnerChanged"))
            handle_owner_left(msg);
        dbus_message_unref(msg);
        if (disconnected) {
            fprintf(stderr, "reference-pm-service: the bus went away\n");
            return false;
        }
    }
    return true;
}

void Service::handle_owner_left(DBusMessage *signal)
{
    const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    // Other connections can send a signal with this name too; only the bus's own tells who has
    // left.
    if (!dbus_message_has_sender(signal, DBUS_SERVICE_DBUS) ||
        !dbus_message_get_args(signal, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &old_owner, DBUS_TYPE_STRING,
                               &new_owner, DBUS_TYPE_INVALID))
        return;
    // Unique names begin with a colon, and an empty new owner means that the name is gone: ":1.42"
    // with the new owner "" is a client leaving. Well-known names that change hands are passed
    // over, since locks are kept by unique name.
    if (name[0] != ':' || new_owner[0] != '\0')
        return;
    // Has to be taken before the drop, because after_change compares it with the state afterwards.
    const bool could_sleep = state_.may_sleep();
    const PowerState::Dropped dropped = state_.drop_owner(name);
    if (!dropped.any())
        return;
    // What the drop brings about (the sleep counted, the counter file
    // rewritten) comes before the line that says so, which tells a reader
    // that it is done.
    after_change(could_sleep, std::string(name) + " leaving the bus");
    report(describe_dropped(name, dropped));
}

void Service::after_change(bool could_sleep, const std::string &cause)
{
    // Only the step from awake to free to sleep counts. When the last lock goes with the screen
    // off, one sleep is counted; a further release finds could_sleep already true and counts
    // nothing. The count is made at this step, whether or not a real suspend follows.
    if (!could_sleep && state_.may_sleep()) {
        counter_.count_sleep();
        if (suspender_)
            suspender_->schedule();
    } else if (!state_.may_sleep() && suspender_ && suspender_->cancel()) {
        report("suspend cancelled: " + cause + " came first");
    }
}

void Service::send_error(DBusMessage *call, const char *name, const std::string &message)
{
    DBusMessage *reply = dbus_message_new_error(call, name, message.c_str());
    if (reply == nullptr)
        fatal("out of memory");
    // The send takes a reference of its own and only queues the message, so this one can be
    // dropped right after it.
    dbus_connection_send(conn_, reply, nullptr);
    dbus_message_unref(reply);
}

void Service::send_introspection(DBusMessage *call)
{
    std::string xml = std::string(DBUS_INTROSPECT_1_0_XML_DOCTYPE_DECL_NODE) +
                      "<node>\n"
                      "  <interface name=\"" DBUS_INTERFACE_INTROSPECTABLE "\">\n"
                      "    <method name=\"Introspect\"><arg name=\"xml\" type=\"s\" direction=\"out\"/></method>\n"
                      "  </interface>\n"
                      "  <interface name=\"" +
                      std::string(kInterface) + "\">\n";
    // Built from the same list that the dispatch checks, so that the description and the accepted
    // calls agree.
    for (const char *m : kMethods)
        xml += std::string("    <method name=\"") + m + "\"><arg name=\"tag\" type=\"s\" direction=\"in\"/></method>\n";
    xml += "  </interface>\n</node>\n";
    DBusMessage *reply = dbus_message_new_method_return(call);
    const char *text = xml.c_str();
    if (reply == nullptr || !dbus_message_append_args(reply, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID))
        fatal("out of memory");
    dbus_connection_send(conn_, reply, nullptr);
    dbus_message_unref(reply);
}

void Service::log_call(DBusMessage *call, const char *arg, const std::string *tag, const std::string &reply)
{
    if (log_ == nullptr)
        return;
    // The state is read here, so the line shows it as it is at this moment: answer() logs an
    // applied call after the change, and a refused one shows the state untouched.
    std::string line =
        local_time_ms() + " sender=" + escape(dbus_message_get_sender(call)) +
        " dest=" + escape(dbus_message_get_destination(call)) + " path=" + escape(dbus_message_get_path(call)) +
        " interface=" + escape(dbus_message_get_interface(call)) + " method=" + escape(dbus_message_get_member(call)) +
        " signature=" + escape(dbus_message_get_signature(call)) + " arg=" + escape(arg, PowerState::kMaxTagBytes);
    if (tag != nullptr)
        line += " locks[" + escape(tag->c_str(), PowerState::kMaxTagBytes) + "]=" + std::to_string(state_.locks(*tag));
    line += " total=" + std::to_string(state_.total()) + " screen=" + (state_.screen_on() ? "on" : "off") +
            " sleeps=" + std::to_string(counter_.sleeps()) + " reply=" + reply + "\n";
    fputs(line.c_str(), log_);
    // Flushed line by line, and the callers log before they send, so a client that has its answer
    // finds its call in the log already.
    fflush(log_);
}

void Service::handle_call(DBusMessage *call)
{
    const char *path = dbus_message_get_path(call);
    const char *interface = dbus_message_get_interface(call);
    const char *member = dbus_message_get_member(call);
    const char *signature = dbus_message_get_signature(call);

    // The first string argument, for the log, whatever the signature.
    const char *arg = nullptr;
    DBusMessageIter iter;
    // arg stays null when the call has no argument or its first one is not a string; the log then
    // shows it empty.
    if (dbus_message_iter_init(call, &iter) && dbus_message_iter_get_arg_type(&iter) == DBUS_TYPE_STRING)
        dbus_message_iter_get_basic(&iter, &arg);

    const char *error = nullptr;
    std::string message;
    // The checks run from the path to the signature, and the first that fails picks the error.
    // D-Bus lets a caller leave out the interface; the method name then decides alone, so
    // Introspect is answered only when its interface is given.
    if (path == nullptr || strcmp(path, kObjectPath) != 0) {
        error = DBUS_ERROR_UNKNOWN_OBJECT;
        message = std::string("no object at ") + (path != nullptr ? path : "");
    } else if (interface != nullptr && strcmp(interface, DBUS_INTERFACE_INTROSPECTABLE) == 0 &&
               strcmp(member, "Introspect") == 0) {
        log_call(call, arg, nullptr, "return");
        send_introspection(call);
        return;
    } else if (interface != nullptr && strcmp(interface, kInterface) != 0) {
        error = DBUS_ERROR_UNKNOWN_INTERFACE;
        message = std::string("no interface ") + interface + " at " + kObjectPath;
    } else if (!is_pm_method(member)) {
        error = DBUS_ERROR_UNKNOWN_METHOD;
        message = std::string("no method ") + member + " on interface " + kInterface;
    } else if (strcmp(signature, "s") != 0) {
        error = DBUS_ERROR_INVALID_ARGS;
        message = std::string(member) + " takes one string, not signature '" + signature + "'";
    }
    if (error == nullptr) {
        // With no error so far the signature is "s", so arg is not null here, which its use as a
        // string_view requires.
        message = state_.refusal(sender_of(call), member, arg);
        if (!message.empty())
            error = DBUS_ERROR_LIMITS_EXCEEDED;
    }
    if (error != nullptr) {
        log_call(call, arg, nullptr, std::string("error:") + error);
        send_error(call, error, message);
        return;
    }
    // The second arg is copied into a string for the tag; this happens only after refusal() has
    // bounded its length.
    answer(call, arg, arg);
}

// A valid power manager call: applied to the state and answered as the
// fault plan says (a call answered with an error changes nothing).
void Service::answer(DBusMessage *call, const char *arg, const std::string &tag)
{
    const std::string method = dbus_message_get_member(call);
    const Faults::Answer how = faults_.answer_for(method);
    // Comes before the state is touched, so the line logged for such a call shows the totals as
    // they were.
    if (how == Faults::Answer::error) {
        log_call(call, arg, &tag, "error:" + faults_.error_name());
        send_error(call, faults_.error_name().c_str(), faults_.error_message());
        return;
    }
    const bool could_sleep = state_.may_sleep();
    state_.apply(sender_of(call), method, tag);
    after_change(could_sleep, method);
    // The call has taken effect although its caller gets no answer: a lock taken this way is held
    // and needs a release like any other.
    if (how == Faults::Answer::never) {
        log_call(call, arg, &tag, "none");
        return;
    }
    // Written when the call is handled, also for a reply that is held back, so the time in the log
    // is that of the call and not of its answer.
    log_call(call, arg, &tag, "return");
    DBusMessage *reply = dbus_message_new_method_return(call);
    if (reply == nullptr)
        fatal("out of memory");
    if (how == Faults::Answer::later) {
        // The reference to the reply is not dropped on this path; it stays with the held entry
        // until send_due.
        faults_.hold(reply);
        return;
    }
    dbus_connection_send(conn_, reply, nullptr);
    dbus_message_unref(reply);
}

} // namespace reference_pm
