// The REST API's user accounts. Every command asks at the terminal;
// passwords are read without echo.
#include <iostream>

#include "vnqli.h"

namespace vnqli {

namespace {

// Compared with the trimmed name byte for byte, so the check is case-sensitive. Only CreateUser
// makes it.
const char kReserved[] = "vnqadmin";
const char kPasswordError[] = "Error setting password. Please retry";
const char kRoles[] = "Available roles: 0 (view-only), 1 (operator), 2 (admin)";

// The result of read_line is ignored, so the end of input looks the same as an empty answer. Where
// that matters, the caller must read for itself, as the role loop does.
std::string ask_line(const std::string &question)
{
    prompt(question);
    std::string line;
    read_line(&line);
    return trim(line);
}

// The secret is returned untrimmed, because spaces may belong to a password; read_secret removes
// only the line ending. It also fails when standard input is not a terminal, so a piped password
// ends the command.
std::string ask_secret(const std::string &question)
{
    std::string secret;
    if (!read_secret(question, &secret))
        stop(kPasswordError);
    return secret;
}

std::string ask_user_name()
{
    std::string name = ask_line("Enter username: ");
    if (name.empty())
        stop("username is required");
    return name;
}

}  // namespace

// All answers are collected before the one POST, so stopping at any prompt creates nothing. Blank
// optional answers are left out of the body.
void CreateUser(const Context &)
{
    std::string name = ask_line("Enter username: ");
    if (name == kReserved)
        stop("vnqadmin user is reserved");
    std::string password = ask_secret("Enter password: ");
    // Echo is off while the secret is typed, so the Enter does not show either; this moves the
    // cursor to a new line.
    std::cout << "\n";
    std::string again = ask_secret("Verify password: ");
    if (password != again)
        stop("Passwords do not match");
    // Two empty entries match each other and pass the test above, so emptiness needs its own test.
    if (password.empty())
        stop("Password is empty");
    std::cout << "\n";
    std::string realname = ask_line("Enter real name [None]: ");
    std::string email = ask_line("Enter email address [None]: ");
    std::cout << kRoles << "\n";
    std::string role;
    for (;;) {
        prompt("Enter role [0]: ");
        std::string line;
        // A line without its line feed means the input ended. Stopping here keeps the loop from
        // asking forever. back() is valid because read_line returns true only with a non-empty
        // line.
        if (!read_line(&line) || line.back() != '\n')
            stop("EOF");
        role = trim(line);
        for (char &ch : role)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (role.empty() || role == "0" || role == "1" || role == "2")
            break;
    }
    json body = body_of({{"username", name}, {"password", password}});
    if (!realname.empty())
        body["realname"] = realname;
    if (!email.empty())
        body["email"] = email;
    if (!role.empty())
        body["role"] = role;
    // try_call hands the failure back, so that a refused connection can get a hint about the
    // services before the command stops.
    Result r = try_call("POST", "users", &body);
    if (!r.ok) {
        if (r.error.find("connection refused") != std::string::npos)
            std::cout << "VNQ REST API could not be contacted. Please check the system services.\n";
        stop(r.error);
    }
    GenericInterfaceResponse reply;
    std::string error;
    if (!decode_interface_response(r.body, &reply, &error))
        stop(error);
    std::string printed = render_interface_response(reply);
    std::cout << printed << "\n";
    std::cout.flush();
    // The search runs over the rendered reply, so the phrase is found in whichever member carries
    // it.
    if (printed.find("Initial user") != std::string::npos) {
        // The first account switches the API to authenticated mode; the
        // restart that does it drops the connection, which is the sign it
        // happened.
        Result restart = try_call("POST", "restart", nullptr);
        // This text goes out through stop, so the command ends with exit status 1 here although
        // the account was created.
        if (!restart.ok)
            stop("VNQ REST API has been restarted and cluster security has been enabled.");
    }
    if (reply.Error)
        std::exit(1);
}

// The question is asked whether or not --yestoall is given. The reply is decoded here, not by
// print_reply, because its error text is examined before anything is printed.
void DeleteUser(const Context &)
{
    std::string name = ask_user_name();
    std::string path = "users/" + segment(name);
    ask_for_confirmation("Do you really want to remove user " + name + "?");
    std::string bytes = call("DELETE", path, body_of({{"username", name}}));
    GenericInterfaceResponse reply;
    std::string error;
    if (!decode_interface_response(bytes, &reply, &error))
        stop(error);
    // ErrorMsg may hold any JSON value, and get_ref throws on one that is not a text, so the type
    // is tested first.
    if (reply.ErrorMsg.is_string() &&
        reply.ErrorMsg.get_ref<const std::string &>().find("DB returned code 49") != std::string::npos)
        stop("Cannot remove " + name + ", at least one administrator account is required");
    print_decoded(reply);
}

void ListUsers(const Context &)
{
    print_reply(call("GET", "users"));
}

// An empty answer leaves its member out of the body, which is how a field is skipped. The password
// is verified only when one was entered.
void ModifyUser(const Context &)
{
    std::string name = ask_user_name();
    std::string password = ask_secret("Enter new password: [press ENTER to skip]");
    if (!password.empty()) {
        std::cout << "\n";
        std::string again = ask_secret("Verify password: ");
        if (password != again)
            stop("Passwords do not match");
    }
    std::cout << "\n";
    std::string realname = ask_line("Enter real name [press ENTER to skip]: ");
    std::string email = ask_line("Enter email address [press ENTER to skip]: ");
    std::cout << kRoles << "\n";
    // Unlike in CreateUser, the role is not checked against 0, 1 and 2 here; it is sent as typed.
    std::string role = ask_line("Enter role [press ENTER to skip]: ");
    json body = body_of({{"username", name}});
    if (!password.empty())
        body["password"] = password;
    if (!realname.empty())
        body["realname"] = realname;
    if (!email.empty())
        body["email"] = email;
    if (!role.empty())
        body["role"] = role;
    print_reply(call("PUT", "users/" + segment(name), body));
}

}  // namespace vnqli
