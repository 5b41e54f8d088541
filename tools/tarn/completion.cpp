/*
 * Generates completion scripts for four shells and a Markdown table by walking the commands and
 * options of the CLI::App. The generators get them from commandsOf and optionsOf, sort options
 * into those taking a file, a device serial or fixed choices, and paste the resulting fragments
 * into a fixed script skeleton. Commands and options are therefore frozen into the printed script,
 * while device serials are looked up at completion time by running `tarn list`. printCompletion
 * picks the generator and sends its text to stdout or into the JSON report. No state is shared
 * between the generators.
 */
#include "completion.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <map>
#include <memory>

#include "command_line.h"
#include "definitions.h"
#include "report.h"
#include "result_codes.h"
#include "ui.h"

namespace tarn::cli {

namespace {

// The placeholder shown for the value decides the kind of completion, so an option has to be
// declared with exactly FILE or DIR to count here. Any other spelling falls through to the device
// and choices tests.
bool takesFile(const OptionInfo &option) {
    return option.value == "FILE" || option.value == "DIR";
}

// A positional that names a file or folder (pack DIR PKG).
bool namesFile(const OptionInfo &option) {
    // A positional has its placeholder as its name, so the name is tested here rather than the
    // value. Only the fish script needs this: it switches file completion off for tarn as a whole
    // and must switch it on again per command, whereas bash and zsh fall back to files by
    // themselves.
    return option.names.front() == "DIR" || option.names.front() == "PKG";
}

bool takesDevice(const OptionInfo &option) {
    return option.value == "DEVICE";
}

// The serials `tarn list` shows (its second column), with the --root typed on the line.
const char *BASH_SERIALS = "_tarn_serials() {\n"
                           "    local root= i\n"
                           "    for ((i = 1; i + 1 < ${#COMP_WORDS[@]}; i++)); do\n"
                           "        [[ ${COMP_WORDS[i]} == --root ]] && root=${COMP_WORDS[i+1]}\n"
                           "    done\n"
                           "    \"${COMP_WORDS[0]}\" ${root:+--root \"$root\"} list 2>/dev/null |\n"
                           "        awk 'NR > 1 && $2 != \"-\" { print $2 }'\n"
                           "}\n";

// `case` branches that complete an option's value: files, serials, fixed choices. Those whose
// value is given only as --option=VALUE are left out unless `attachedToo`.
std::string bashValueCases(const std::vector<OptionInfo> &options, bool attachedToo) {
    std::vector<std::string> files;
    std::vector<std::string> devices;
    // Keyed by option name because bashScript passes the options of several commands in one list:
    // a name used twice still gives one branch, with the words stored last. The map also keeps the
    // branches in sorted order.
    std::map<std::string, std::string> choices; // option name -> its words
    for (const OptionInfo &option : options) {
        if (option.positional || (option.attached() && !attachedToo)) {
            continue;
        }
        for (const std::string &name : option.names) {
            std::vector<std::string> &list = takesFile(option) ? files : devices;
            // The same name may come from several commands, so it is added to the `case` pattern
            // only once.
            if ((takesFile(option) || takesDevice(option)) &&
                std::find(list.begin(), list.end(), name) == list.end()) {
                list.push_back(name);
            } else if (!option.choices.empty()) {
                choices[name] = joined(option.choices, " ");
            }
        }
    }
    std::string cases;
    // An empty group must write no branch at all, since a `case` branch without a pattern is a
    // bash syntax error. With the names -o and --out the pattern becomes `-o|--out)`.
    if (!files.empty()) {
        cases +=
            "    " + joined(files, "|") + ") COMPREPLY=($(compgen -f -- \"$cur\")); return ;;\n";
    }
    if (!devices.empty()) {
        cases += "    " + joined(devices, "|") +
                 ") COMPREPLY=($(compgen -W \"$(_tarn_serials)\" -- \"$cur\")); return ;;\n";
    }
    for (const auto &[name, words] : choices) {
        cases.append("    ").append(name).append(") COMPREPLY=($(compgen -W \"");
        cases.append(words).append("\" -- \"$cur\")); return ;;\n");
    }
    return cases;
}

// The words a command's positional takes when a check fixes them (`completion SHELL`).
std::string positionalChoices(const std::vector<OptionInfo> &options) {
    // The first positional with fixed choices wins. An empty result means there are none, which
    // bash and zsh take as the sign to offer file names instead.
    for (const OptionInfo &option : options) {
        if (option.positional && !option.choices.empty()) {
            return joined(option.choices, " ");
        }
    }
    return {};
}

// The options whose value is the next word, so that word is no command.
std::vector<std::string> valueOptionNames(const std::vector<OptionInfo> &globals) {
    std::vector<std::string> names;
    for (const OptionInfo &option : globals) {
        // The scripts skip the word after each of these names when they look for the command: in
        // `tarn --root X list`, X is passed over and `list` is found. An attached option has to
        // stay out, because the word after it may already be the command.
        if (!option.positional && !option.value.empty() && !option.attached()) {
            names.insert(names.end(), option.names.begin(), option.names.end());
        }
    }
    return names;
}

// Gives the option names separated by spaces, the form `compgen -W` splits. Names of positionals
// are placeholders that nobody types, so they are dropped.
std::string words(const std::vector<OptionInfo> &options) {
    std::string text;
    for (const OptionInfo &option : options) {
        for (const std::string &name : option.names) {
            if (!option.positional) {
                text += (text.empty() ? "" : " ") + name;
            }
        }
    }
    return text;
}

std::string bashScript(const CLI::App &app) {
    std::vector<CommandInfo> commands = commandsOf(app);
    std::vector<OptionInfo> globals = optionsOf(app);
    std::vector<std::string> names;
    std::string cases;
    // Holds the global options and those of each command together, because the value branches test
    // only the option name before the cursor and not which command it belongs to.
    std::vector<OptionInfo> all = globals;
    for (const CommandInfo &command : commands) {
        names.push_back(command.name);
        // All names of a command share one branch. It only sets `opts` and `values` and does not
        // return, so the tests at the end of the script choose between them.
        cases += "        " + joined(command.names, "|") + ") opts=\"" + words(command.options) +
                 "\" values=\"" + positionalChoices(command.options) + "\" ;;\n";
        all.insert(all.end(), command.options.begin(), command.options.end());
    }
    std::vector<std::string> allNames;
    for (const CommandInfo &command : commands) {
        allNames.insert(allNames.end(), command.names.begin(), command.names.end());
    }
    // The order of the steps in `_tarn` matters. The command is found first, then a value after
    // '=' is handled, then a value given as the next word, and only then command names, options
    // and positionals. For `tarn --opt=va` bash has the words tarn, --opt, = and va with
    // COMP_CWORD 3, so `prev` is '=' and the option is word 3 - 2 = 1. That case returns even
    // without a match, so that no unrelated words are offered as the value.
    return "# bash completion for tarn: source it, or save it as\n"
           "# /etc/bash_completion.d/tarn. Made by `tarn completion bash`.\n" +
           std::string(BASH_SERIALS) +
           "_tarn() {\n"
           "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} cmd= i\n"
           "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
           "        case ${COMP_WORDS[i]} in\n"
           "        " +
           joined(valueOptionNames(globals), "|") +
           ") ((i++)) ;;\n"
           "        " +
           joined(allNames, "|") +
           ") cmd=${COMP_WORDS[i]}; break ;;\n"
           "        esac\n"
           "    done\n"
           "    local globals=\"" +
           words(globals) +
           "\" opts= values=\n"
           "    # --option=VALUE: bash splits it at the '=', which is the current word or the one\n"
           "    # before it.\n"
           "    local glued=\n"
           "    if [[ $cur == = ]]; then glued=$prev cur=\n"
           "    elif [[ $prev == = ]] && ((COMP_CWORD >= 2)); then "
           "glued=${COMP_WORDS[COMP_CWORD-2]}\n"
           "    fi\n"
           "    if [[ -n $glued ]]; then\n"
           "        case $glued in\n" +
           bashValueCases(all, true) +
           "        esac\n"
           "        return\n"
           "    fi\n"
           "    case $prev in\n" +
           bashValueCases(all, false) +
           "    esac\n"
           "    case $cmd in\n" +
           cases + "        '') COMPREPLY=($(compgen -W \"" + joined(names, " ") +
           " $globals\" -- \"$cur\")); return ;;\n"
           "    esac\n"
           "    if [[ $cur == -* ]]; then\n"
           "        COMPREPLY=($(compgen -W \"$opts $globals\" -- \"$cur\"))\n"
           "    elif [[ -n $values ]]; then\n"
           "        COMPREPLY=($(compgen -W \"$values\" -- \"$cur\"))\n"
           "    else\n"
           "        COMPREPLY=($(compgen -f -- \"$cur\"))\n"
           "    fi\n"
           "}\n"
           "complete -F _tarn tarn tarn.exe\n";
}

// Text inside a zsh _arguments explanation or a _describe description, in single quotes: a quote
// closes and reopens them, and brackets (which would end an explanation) become parentheses.
// Colons stay as they are: neither separates fields there.
std::string zshText(const std::string &text) {
    // For example, `it's [on]` becomes `it'\''s (on)`.
    std::string quoted;
    for (char c : text) {
        quoted += c == '\''  ? std::string("'\\''")
                  : c == '[' ? std::string("(")
                  : c == ']' ? std::string(")")
                             : std::string(1, c);
    }
    return quoted;
}

// The zsh and PowerShell scripts compare the word before the cursor with these names to decide
// whether a serial comes next. Both callers pass the global options.
std::vector<std::string> deviceOptionNames(const std::vector<OptionInfo> &options) {
    std::vector<std::string> names;
    for (const OptionInfo &option : options) {
        if (takesDevice(option)) {
            names.insert(names.end(), option.names.begin(), option.names.end());
        }
    }
    return names;
}

// What completes an option's value in zsh: files, serials, its fixed choices, or nothing.
std::string zshAction(const OptionInfo &option) {
    if (takesFile(option)) {
        return "_files";
    }
    if (takesDevice(option)) {
        return "_tarn_serials";
    }
    // The single space is an action too: it tells _arguments that a value is expected but that
    // there is nothing to offer for it.
    return option.choices.empty() ? " " : "(" + joined(option.choices, " ") + ")";
}

std::string zshSpecs(const std::vector<OptionInfo> &options) {
    std::string specs;
    for (const OptionInfo &option : options) {
        if (option.positional) {
            // Only a positional with fixed choices gets a spec here, such as ':SHELL:(bash zsh)'.
            // For commands without one, zshScript adds a general file spec.
            if (!option.choices.empty()) {
                specs += " \\\n        ':" + option.names.front() + ":" + zshAction(option) + "'";
            }
            continue;
        }
        // "--timestamp=-": a value only in the same word, after "=".
        std::string glue = option.attached() ? "=-" : "";
        // The value of an attached option includes its punctuation, two characters in front and
        // one behind. [=WHEN] has 7 characters, so substr(2, 4) leaves WHEN, which serves as the
        // message in the spec.
        std::string value =
            option.attached() ? option.value.substr(2, option.value.size() - 3) : option.value;
        // Each name gets a spec of its own. An option --out with the value FILE gives
        // '--out[description]:FILE:_files', and one without a value ends after the bracket.
        for (const std::string &name : option.names) {
            specs += " \\\n        '";
            specs += name + glue + "[" + zshText(option.fullDescription()) + "]" +
                     (value.empty() ? "" : ":" + value + ":" + zshAction(option)) + "'";
        }
    }
    return specs;
}

std::string zshScript(const CLI::App &app) {
    std::vector<CommandInfo> commands = commandsOf(app);
    std::string described;
    std::string cases;
    for (const CommandInfo &command : commands) {
        // Every alias needs an entry, because `_tarn` recognises the command by looking for
        // `$word:*` in this same list. An alias left out would be neither offered nor recognised.
        for (const std::string &name : command.names) {
            described += "        '" + name + ":" + zshText(command.description) + "'\n";
        }
        // The global options are repeated in every branch so that they complete after the command
        // as well. The file spec is added only if no positional has fixed choices, so that file
        // names do not mix with those words.
        cases +=
            "    " + joined(command.names, "|") + ") _arguments" + zshSpecs(command.options) +
            zshSpecs(optionsOf(app)) +
            (positionalChoices(command.options).empty() ? " \\\n        '*:file:_files'" : "") +
            " ;;\n";
    }
    // The `(I)` subscripts give 0 when nothing matches, so `(( ... ))` is false both for a line
    // without --root and for a word that is no command. An empty `root` array expands to no word
    // at all, and `tarn list` then runs without the option.
    return "#compdef tarn tarn.exe\n"
           "# zsh completion for tarn: save it as _tarn in a folder of $fpath, or source it\n"
           "# after compinit. Made by `tarn completion zsh`.\n"
           "_tarn_serials() {\n"
           "    local -a serials root\n"
           "    local i=${words[(I)--root]}\n"
           "    (( i )) && root=(--root ${words[i+1]})\n"
           "    serials=(${(f)\"$(${words[1]} $root list 2>/dev/null |\n"
           "        awk 'NR > 1 && $2 != \"-\" { print $2 }')\"})\n"
           "    compadd -a serials\n"
           "}\n"
           "_tarn() {\n"
           "    local -a commands\n"
           "    commands=(\n" +
           described +
           "    )\n"
           "    local cmd word\n"
           "    for word in ${words[2,CURRENT-1]}; do\n"
           "        if (( ${commands[(I)$word:*]} )); then cmd=$word; break; fi\n"
           "    done\n"
           "    case $cmd in\n" +
           cases +
           "    *)\n"
           "        # Before the command: a global option's value, or the command.\n"
           "        if [[ ${words[CURRENT-1]} == (" +
           joined(deviceOptionNames(optionsOf(app)), "|") +
           ") ]]; then _tarn_serials\n"
           "        else _describe 'command' commands; fi ;;\n"
           "    esac\n"
           "}\n"
           "compdef _tarn tarn tarn.exe\n";
}

// Text inside single quotes in fish.
std::string fishText(const std::string &text) {
    // Within single quotes fish treats only the quote and the backslash as escapable, so `it's`
    // becomes `it\'s` and everything else passes unchanged.
    std::string quoted;
    for (char c : text) {
        quoted += c == '\'' || c == '\\' ? std::string("\\") + c : std::string(1, c);
    }
    return quoted;
}

// One `complete` line for an option of the command `command` ("" for the global ones).
std::string fishOption(const OptionInfo &option, const std::string &command) {
    // `command` may hold several names separated by spaces. They become separate arguments of
    // __tarn_in, which holds if the command on the line is one of them.
    std::string line = "complete -c tarn -c tarn.exe";
    if (!command.empty()) {
        line += " -n '__tarn_in " + command + "'";
    }
    for (const std::string &name : option.names) {
        // All names go on the same line, unlike in zsh: -o and --out add ` -s o -l out`. The
        // dashes are cut off because fish adds them itself.
        line += name.starts_with("--") ? " -l " + name.substr(2) : " -s " + name.substr(1);
    }
    // Without -r fish takes a value only as --option=VALUE, as tarn does for these.
    std::string needsValue = option.value.empty() || option.attached() ? "" : " -r";
    // The closing `complete -f` in the script turns file names off, so -F is needed to bring them
    // back for this option. With -f -a only the listed words are offered.
    if (takesFile(option)) {
        line += needsValue + " -F";
    } else if (takesDevice(option)) {
        line += needsValue + " -f -a '(__tarn_serials)'";
    } else if (!option.choices.empty()) {
        line += needsValue + " -f -a '" + joined(option.choices, " ") + "'";
    } else {
        line += needsValue;
    }
    return line + " -d '" + fishText(option.fullDescription()) + "'\n";
}

std::string fishScript(const CLI::App &app) {
    std::vector<OptionInfo> globals = optionsOf(app);
    std::string lines;
    for (const OptionInfo &option : globals) {
        lines += fishOption(option, "");
    }
    for (const CommandInfo &command : commandsOf(app)) {
        for (const std::string &name : command.names) {
            // `__tarn_in ""` holds only while no command has been typed, so command names stop
            // being offered once there is one.
            lines += "complete -c tarn -c tarn.exe -n '__tarn_in \"\"' -f -a " + name + " -d '" +
                     fishText(command.description) + "'\n";
        }
        // Joined with spaces so that one condition covers the command and its aliases.
        std::string in = joined(command.names, " ");
        for (const OptionInfo &option : command.options) {
            // Fixed words come first, then files. A positional that fits neither gets no line, and
            // fish then offers nothing for it.
            if (option.positional && !option.choices.empty()) {
                lines += "complete -c tarn -c tarn.exe -n '__tarn_in " + in + "' -f -a '" +
                         joined(option.choices, " ") + "'\n";
            } else if (option.positional && namesFile(option)) {
                lines += "complete -c tarn -c tarn.exe -n '__tarn_in " + in + "' -F\n";
            } else if (!option.positional && option.names.back() != "--help") {
                // The check on the last name keeps the help option out, which relies on the long
                // name being declared last.
                lines += fishOption(option, in);
            }
        }
    }
    // For the words `--root X list`, the branch for value options erases --root, the erase after
    // the switch removes X, and the next round prints `list`. Other options match '-*' and lose
    // only themselves. The final `echo ""` matters: it gives `contains` one empty word to look
    // for, whereas no output would make it take the first of its arguments as the word.
    return "# fish completion for tarn: save it as ~/.config/fish/completions/tarn.fish, or "
           "source\n"
           "# it. Made by `tarn completion fish`.\n"
           "function __tarn_serials\n"
           "    set -l words (commandline -opc)\n"
           "    set -l root\n"
           "    set -l i (contains -i -- --root $words)\n"
           "    and set root --root $words[(math $i + 1)]\n"
           "    $words[1] $root list 2>/dev/null | awk 'NR > 1 && $2 != \"-\" { print $2 }'\n"
           "end\n"
           "# The command on the line so far (\"\" before it), the values of global options "
           "skipped.\n"
           "function __tarn_command\n"
           "    set -l words (commandline -opc)\n"
           "    set -e words[1]\n"
           "    while set -q words[1]\n"
           "        switch $words[1]\n"
           "            case " +
           joined(valueOptionNames(globals), " ") +
           "\n"
           "                set -e words[1]\n"
           "            case '-*'\n"
           "            case '*'\n"
           "                echo $words[1]\n"
           "                return\n"
           "        end\n"
           "        set -e words[1]\n"
           "    end\n"
           "    echo \"\"\n"
           "end\n"
           "function __tarn_in\n"
           "    contains -- (__tarn_command) $argv\n"
           "end\n"
           "complete -c tarn -c tarn.exe -f\n" +
           lines;
}

// Produces an array literal such as `@('-o', '--out')`. Without options it is `@()`, which
// PowerShell accepts as an empty array, so the caller needs no special case.
std::string powershellList(const std::vector<OptionInfo> &options) {
    std::string list;
    for (const OptionInfo &option : options) {
        for (const std::string &name : option.names) {
            if (!option.positional) {
                list += (list.empty() ? "'" : ", '") + name + "'";
            }
        }
    }
    return "@(" + list + ")";
}

// Text inside a PowerShell string in single quotes.
std::string powershellWords(const std::vector<std::string> &items) {
    std::string list;
    for (const std::string &item : items) {
        list += (list.empty() ? "'" : ", '") + item + "'";
    }
    return "@(" + list + ")";
}

std::string powershellScript(const CLI::App &app) {
    std::string table;
    std::string values;
    std::vector<OptionInfo> all = optionsOf(app);
    for (const CommandInfo &command : commandsOf(app)) {
        for (const std::string &name : command.names) {
            // Each alias becomes a key of its own, because the script looks up the command word
            // exactly as it appears on the line.
            table += "        '" + name + "' = " + powershellList(command.options) + "\n";
            for (const OptionInfo &option : command.options) {
                if (option.positional && !option.choices.empty()) {
                    values += "        '" + name + "' = " + powershellWords(option.choices) + "\n";
                }
            }
        }
        all.insert(all.end(), command.options.begin(), command.options.end());
    }
    std::string optionValues;
    for (const OptionInfo &option : all) {
        for (const std::string &name : option.names) {
            // A value only after "=" is no next word to complete.
            if (!option.positional && !option.choices.empty() && !option.attached()) {
                optionValues +=
                    "        '" + name + "' = " + powershellWords(option.choices) + "\n";
            }
        }
    }
    // `$previous` is the last element that ends strictly before the cursor, so the word being
    // typed does not count. In `tarn completion ba` with the cursor at 18, `ba` ends at 18 and is
    // passed over, while `completion` ends at 15 and is taken. The tests then run from the
    // narrowest to the widest: a serial, an option's fixed value, a positional's fixed words, the
    // command's options, and last the command names. The final filter keeps candidates that begin
    // with the typed word, here `bash`.
    return "# PowerShell completion for tarn: add it to your $PROFILE, or dot-source it.\n"
           "# Made by `tarn completion powershell`.\n"
           "Register-ArgumentCompleter -Native -CommandName tarn, tarn.exe -ScriptBlock {\n"
           "    param($wordToComplete, $commandAst, $cursorPosition)\n"
           "    $commands = @{\n" +
           table +
           "    }\n"
           "    $values = @{\n" +
           values +
           "    }\n"
           "    $optionValues = @{\n" +
           optionValues +
           "    }\n"
           "    $globals = " +
           powershellList(optionsOf(app)) +
           "\n"
           "    $words = @($commandAst.CommandElements | ForEach-Object { $_.ToString() })\n"
           "    $previous = $null\n"
           "    foreach ($element in $commandAst.CommandElements) {\n"
           "        if ($element.Extent.EndOffset -lt $cursorPosition) { $previous = "
           "$element.ToString() }\n"
           "    }\n"
           "    $command = $words | Where-Object { $commands.ContainsKey($_) } |\n"
           "        Select-Object -First 1\n"
           "    if (" +
           powershellWords(deviceOptionNames(optionsOf(app))) +
           " -contains $previous) {\n"
           "        $candidates = @(& $words[0] list 2>$null | Select-Object -Skip 1 |\n"
           "            ForEach-Object { ($_ -split '\\s+')[1] } | Where-Object { $_ -and $_ -ne "
           "'-' })\n"
           "    }\n"
           "    elseif ($previous -and $optionValues.ContainsKey($previous)) { $candidates = "
           "$optionValues[$previous] }\n"
           "    elseif ($command -and $values.ContainsKey($command) -and $wordToComplete -notlike "
           "'-*') {\n"
           "        $candidates = $values[$command]\n"
           "    }\n"
           "    elseif ($command) { $candidates = $commands[$command] + $globals }\n"
           "    else { $candidates = @($commands.Keys | Sort-Object) + $globals }\n"
           "    $candidates | Where-Object { $_ -like \"$wordToComplete*\" } | ForEach-Object {\n"
           "        [System.Management.Automation.CompletionResult]::new($_, $_, "
           "'ParameterValue', $_)\n"
           "    }\n"
           "}\n";
}

std::string markdownCell(const std::string &text) {
    // A bare pipe would start a new column, so `a|b` is written as `a\|b`.
    std::string out;
    for (char c : text) {
        out += c == '|' ? std::string("\\|") : std::string(1, c);
    }
    return out;
}

std::string optionCell(const OptionInfo &option) {
    return "`" + option.synopsis() + "`";
}

std::string markdownTable(const CLI::App &app) {
    std::string out = "| command | option | what it does |\n|---|---|---|\n";
    for (const OptionInfo &option : optionsOf(app)) {
        {
            out += "| (any) | " + optionCell(option) + " | " +
                   markdownCell(option.fullDescription()) + " |\n";
        }
    }
    // Each command gives one row with an empty option cell, followed by the rows of its options.
    for (const CommandInfo &command : commandsOf(app)) {
        out += "| `" + command.name + "` | | " + markdownCell(command.description) + " |\n";
        for (const OptionInfo &option : command.options) {
            // Leaves out the help row that would otherwise recur under the commands; the loop over
            // the global options has no such test.
            if (option.names.back() != "--help") {
                out += "| `" + command.name + "` | " + optionCell(option) + " | " +
                       markdownCell(option.fullDescription()) + " |\n";
            }
        }
    }
    return out;
}

int printCompletion(const CLI::App &app, const std::string &shell, bool json) {
    // The last branch needs no test for "markdown": the IsMember check in defineCompletion lets
    // only the five listed words through. A new shell needs both a branch here and an entry there,
    // or it would print the table.
    std::string text = shell == "bash"         ? bashScript(app)
                       : shell == "zsh"        ? zshScript(app)
                       : shell == "fish"       ? fishScript(app)
                       : shell == "powershell" ? powershellScript(app)
                                               : markdownTable(app);
    // With --json the text is only added to the report and nothing is written to stdout here, so a
    // failed write can be returned only from the plain path.
    if (json) {
        report().add("script", text);
        return EXIT_OK;
    }
    return writeOut(stdout, text) ? EXIT_OK : EXIT_OUTPUT_FAILED;
}

} // namespace

void defineCompletion(Cli &cli) {
    // add_option keeps a reference to the string and fills it during parsing, after this function
    // has returned, so it cannot be a local variable.
    auto shell = std::make_shared<std::string>();
    // The lambda holds `cli` by reference, so `cli` has to live until the command has run.
    cli.command<std::string>(
           "completion", "print a shell completion script: bash, zsh, fish or powershell", shell,
           [&cli](const GlobalOptions &global, std::string &which) {
               return printCompletion(cli.app, which, global.json);
           })
        ->add_option("SHELL", *shell,
                     "bash, zsh, fish, powershell, or markdown (the README's table)")
        ->required()
        ->check(CLI::IsMember({"bash", "zsh", "fish", "powershell", "markdown"}));
}

} // namespace tarn::cli
