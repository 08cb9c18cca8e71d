// The command line as the log shows it.  The itadm-style sub-commands take
// CHAP and RADIUS secrets as option values (-s, -d), and the whole command
// line goes into the start banner, the handle dump and, through a calling
// shell, the parent line: those values are shown as "****".  The scan masks
// rather too much than too little: every word that names an itadm-style
// sub-command starts a scan of the options after it.
#include "lunward/cmd/front/front_end.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lunward/cmd/front/itadm_options.h"

namespace {

const char secret_mask[] = "****";

bool is_itadm_command(const std::string &word)
{
    const commands_t *row = lunward_find_command(word.c_str());
    return row != nullptr && row->command_type == ITADM_COMMAND;
}

// What a long option word (without "--" and "=value") may stand for: the
// scanner takes an exact name or a unique prefix; an ambiguous prefix is
// judged by its most dangerous reading.
void judge_long(const std::string &name, bool *takes_argument, bool *secret)
{
    *takes_argument = false;
    *secret = false;
    for (const lunward_itadm_option_t *o = lunward_itadm_options; o->name != nullptr; o++) {
        if (strncmp(o->name, name.c_str(), name.size()) != 0)
            continue;
        *takes_argument = *takes_argument || o->has_argument;
        *secret = *secret || o->secret;
        if (name == o->name) {
            *takes_argument = o->has_argument;
            *secret = o->secret;
            return;
        }
    }
}

// The words (indexes, with the offset where the value starts inside the
// word) that hold a secret, after the itadm-style sub-command at start.
struct secret_value {
    size_t word;
    size_t offset;
};

void find_secrets(const std::vector<std::string> &words, size_t start, std::vector<secret_value> *found)
{
    for (size_t i = start + 1; i < words.size(); i++) {
        const std::string &w = words[i];
        if (w == "--")
            return;
        if (w.size() < 2 || w[0] != '-')
            continue;
        if (w[1] == '-') {
            size_t equals = w.find('=');
            bool takes_argument, secret;
            judge_long(w.substr(2, equals == std::string::npos ? std::string::npos : equals - 2), &takes_argument,
                       &secret);
            if (equals != std::string::npos) {
                if (secret)
                    found->push_back({i, equals + 1});
            } else if (takes_argument) {
                if (secret && i + 1 < words.size())
                    found->push_back({i + 1, 0});
                i++;
            }
            continue;
        }
        for (size_t k = 1; k < w.size(); k++) {
            const lunward_itadm_option_t *o = lunward_itadm_find_letter(w[k]);
            if (o == nullptr || !o->has_argument)
                continue;
            if (k + 1 < w.size()) {
                if (o->secret)
                    found->push_back({i, k + 1});
            } else {
                if (o->secret && i + 1 < words.size())
                    found->push_back({i + 1, 0});
                i++;
            }
            break;
        }
    }
}

std::vector<secret_value> all_secrets(const std::vector<std::string> &words)
{
    std::vector<secret_value> found;
    for (size_t i = 0; i < words.size(); i++)
        if (is_itadm_command(words[i]))
            find_secrets(words, i, &found);
    return found;
}

std::string join(const std::vector<std::string> &words)
{
    std::string text;
    for (size_t i = 0; i < words.size(); i++) {
        if (i > 0)
            text += ' ';
        text += words[i];
    }
    return text;
}

}  // namespace

char *lunward_get_str_args(int argc, char **argv)
{
    std::vector<std::string> words;
    for (int i = 0; i < argc; i++)
        words.emplace_back(argv[i]);
    for (const secret_value &s : all_secrets(words))
        words[s.word] = words[s.word].substr(0, s.offset) + secret_mask;
    return strdup(join(words).c_str());
}

std::string lunward_mask_secret_text(const char *text)
{
    std::vector<std::string> words;
    std::string word;
    for (const char *p = text; *p != '\0'; p++) {
        if (*p == ' ') {
            words.push_back(word);
            word.clear();
        } else {
            word += *p;
        }
    }
    words.push_back(word);
    std::vector<secret_value> found = all_secrets(words);
    if (found.empty())
        return text;
    // Blanks inside a quoted value cannot be told from word breaks here:
    // everything from the first secret on goes.
    secret_value first = found.front();
    for (const secret_value &s : found)
        if (s.word < first.word || (s.word == first.word && s.offset < first.offset))
            first = s;
    words[first.word] = words[first.word].substr(0, first.offset) + secret_mask;
    words.resize(first.word + 1);
    return join(words);
}
