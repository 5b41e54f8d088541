/*
 * Turns a CLI11 app definition into completion scripts for bash, zsh and PowerShell, or into a
 * markdown table of its commands and options. optionsOf and commandsOf first copy what is needed
 * out of the app into plain records, and the generators build their text from those. The name an
 * option gives its value decides how that value completes: as files, device serials, a fixed set
 * of words, or nothing. The scripts carry command and option names as fixed text, but run the tarn
 * program itself for the serials each time they complete a device. printCompletion picks the
 * generator and sends the result to stdout or the JSON report.
 */
#include "completion.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <map>

#include "report.h"
#include "result_codes.h"
#include "ui.h"

namespace tarn::cli {

namespace {

// One option or positional as the generators see it, filled by optionsOf. `names` holds at least
// one entry, with short names before long ones.
struct OptionInfo {
    std::vector<std::string> names; // "-s", "--serial"
    std::string value;              // the value's name, "" for a flag
    std::string description;
    std::vector<std::string> choices; // the only values it takes, from a check of its own
    // True when the option has no dashed name. `names` then holds its one bare name, which the
    // user never types, so the lists of option words must leave it out.
    bool positional = false;
};

// A subcommand with its own options; the app's global ones are not repeated here. `names` starts
// with `name`, so matching what was typed needs `names`, while a list without aliases uses `name`.
struct CommandInfo {
    std::string name;
    std::vector<std::string> names; // the name and its aliases
    std::string description;
    std::vector<OptionInfo> options;
};

// A check that the value is one of a set shows as "TEXT:{bash,zsh}" in the type's name.
std::vector<std::string> choicesIn(const std::string &typeName) {
    std::vector<std::string> choices;
    // For "TEXT:{bash,zsh}" `open` is 4 and `close` is 14, so the list is the 8 characters
    // "bash,zsh". A type name without such a part gives no choices.
    std::size_t open = typeName.find(":{");
    std::size_t close = typeName.rfind('}');
    if (open == std::string::npos || close == std::string::npos || close < open) {
        return choices;
    }
    std::string list = typeName.substr(open + 2, close - open - 2);
    // Running while start <= size keeps the last item, which has no comma after it: in "bash,zsh"
    // the first pass takes 0 to 4, the second 5 to 8, and start becomes 9 and ends the loop. It
    // also means an empty list gives one empty choice.
    for (std::size_t start = 0; start <= list.size();) {
        std::size_t comma = std::min(list.find(',', start), list.size());
        choices.push_back(list.substr(start, comma - start));
        start = comma + 1;
    }
    return choices;
}

// Flattens CLI11's options into OptionInfo, in the order the app returns them. CLI11 keeps the
// names without their dashes, so they are put back here to match what a user types.
std::vector<OptionInfo> optionsOf(const CLI::App &app) {
    std::vector<OptionInfo> options;
    for (const CLI::Option *option : app.get_options()) {
        OptionInfo info;
        for (const std::string &name : option->get_snames()) {
            info.names.push_back("-" + name);
        }
        for (const std::string &name : option->get_lnames()) {
            info.names.push_back("--" + name);
        }
        // Only an option with neither a short nor a long name counts as positional; one that can
        // also be given by a dashed name is treated as an ordinary option.
        info.positional = info.names.empty();
        if (info.positional) {
            info.names.push_back(option->get_name());
        }
        // A type size of 0 marks a flag. Its type name is dropped, because a non-empty `value`
        // tells the generators that something follows the option.
        info.value = option->get_type_size() == 0 ? std::string() : option->get_type_name();
        info.choices = choicesIn(option->get_type_name());
        info.description = option->get_description();
        options.push_back(info);
    }
    return options;
}

// Goes one level deep: subcommands of a subcommand are not visited.
std::vector<CommandInfo> commandsOf(const CLI::App &app) {
    std::vector<CommandInfo> commands;
    // The empty filter matters: with it CLI11 returns every defined subcommand, while the call
    // without an argument returns only those parsed from the current command line.
    for (const CLI::App *sub : app.get_subcommands({})) {
        std::vector<std::string> names{sub->get_name()};
        names.insert(names.end(), sub->get_aliases().begin(), sub->get_aliases().end());
        commands.push_back({sub->get_name(), names, sub->get_description(), optionsOf(*sub)});
    }
    return commands;
}

// Compares the whole value name, so a name with a check's text added to it, such as "FILE:...",
// does not count as a file.
bool takesFile(const OptionInfo &option) {
    return option.value == "FILE" || option.value == "DIR";
}

// This too is an exact match. An option whose value has this name completes with the serials that
// the script's own helper reads from `tarn list`.
bool takesDevice(const OptionInfo &option) {
    return option.value == "DEVICE";
}

// The separator goes in only once there is text before it, so an empty list gives an empty string
// and no separator leads or trails a list of non-empty items.
std::string joined(const std::vector<std::string> &items, const std::string &separator) {
    std::string text;
    for (const std::string &item : items) {
        text += (text.empty() ? "" : separator) + item;
    }
    return text;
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

// `case` branches that complete an option's value from `prev`: files, serials, fixed choices.
std::string bashValueCases(const std::vector<OptionInfo> &options) {
    // File and device options share one branch per kind, as in "-s|--serial)", so their names are
    // collected first and the branches written afterwards.
    std::vector<std::string> files;
    std::vector<std::string> devices;
    std::map<std::string, std::string> choices; // option name -> its words
    for (const OptionInfo &option : options) {
        // A positional has no option word in front of it that `prev` could match; its choices go
        // through positionalChoices instead.
        if (option.positional) {
            continue;
        }
        for (const std::string &name : option.names) {
            std::vector<std::string> &list = takesFile(option) ? files : devices;
            // The caller passes the options of all commands together, so the same name can come up
            // several times; the search keeps it once in the pattern. The branches go by name
            // alone, so an option name shared by two commands completes alike in both.
            if ((takesFile(option) || takesDevice(option)) &&
                std::find(list.begin(), list.end(), name) == list.end()) {
                list.push_back(name);
            } else if (!option.choices.empty()) {
                choices[name] = joined(option.choices, " ");
            }
        }
    }
    std::string cases;
    if (!files.empty()) {
        cases +=
            "    " + joined(files, "|") + ") COMPREPLY=($(compgen -f -- \"$cur\")); return ;;\n";
    }
    if (!devices.empty()) {
        cases += "    " + joined(devices, "|") +
                 ") COMPREPLY=($(compgen -W \"$(_tarn_serials)\" -- \"$cur\")); return ;;\n";
    }
    // The map gives these branches in name order. When two commands define choices under one name,
    // the later one has replaced the earlier.
    for (const auto &[name, words] : choices) {
        cases += "    " + name + ") COMPREPLY=($(compgen -W \"" + words +
                 "\" -- \"$cur\")); return ;;\n";
    }
    return cases;
}

// The words a command's positional takes when a check fixes them (`completion SHELL`).
std::string positionalChoices(const std::vector<OptionInfo> &options) {
    // The first positional with fixed words decides. An empty result makes the bash and zsh
    // scripts offer files in that place.
    for (const OptionInfo &option : options) {
        if (option.positional && !option.choices.empty()) {
            return joined(option.choices, " ");
        }
    }
    return {};
}

// The options whose value is the next word, so that word is no command.
std::string valueOptionPattern(const std::vector<OptionInfo> &globals) {
    std::vector<std::string> names;
    for (const OptionInfo &option : globals) {
        // A value name starting with "[" stands for an optional value attached to the option
        // itself, as in --wait[=S]. The word after such an option can still be the command, so it
        // must not be skipped.
        if (!option.positional && !option.value.empty() && !option.value.starts_with("[")) {
            names.insert(names.end(), option.names.begin(), option.names.end());
        }
    }
    return joined(names, "|");
}

// The dashed names, separated by spaces, ready to stand inside a double-quoted bash string that
// compgen -W splits again.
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

// Builds the fragments that depend on the app first and then sets them into a fixed script.
// `names` has the main names offered to the user, `allNames` also the aliases, so an alias typed
// by hand is still recognised as the command.
std::string bashScript(const CLI::App &app) {
    std::vector<CommandInfo> commands = commandsOf(app);
    std::vector<OptionInfo> globals = optionsOf(app);
    std::vector<std::string> names;
    std::string cases;
    // The globals and every command's options together, because the script looks at the previous
    // word before it looks at the command.
    std::vector<OptionInfo> all = globals;
    for (const CommandInfo &command : commands) {
        names.push_back(command.name);
        // One branch per command, reached through any of its names, which sets the variables the
        // end of the script reads: `opts` for its options and `values` for its fixed positional
        // words.
        cases += "        " + joined(command.names, "|") + ") opts=\"" + words(command.options) +
                 "\" values=\"" + positionalChoices(command.options) + "\" ;;\n";
        all.insert(all.end(), command.options.begin(), command.options.end());
    }
    std::vector<std::string> allNames;
    for (const CommandInfo &command : commands) {
        allNames.insert(allNames.end(), command.names.begin(), command.names.end());
    }
    // The script finds the command by walking the words before the cursor and stepping over the
    // values of global options: in `tarn -s 2 launch` the "2" is skipped and "launch" becomes cmd.
    // Then the previous word may settle the completion as an option's value. Failing that, an
    // empty cmd offers commands and globals, a word starting with "-" offers options, and the rest
    // gets fixed words or files.
    return "# bash completion for tarn: source it, or save it as\n"
           "# /etc/bash_completion.d/tarn. Made by `tarn completion bash`.\n" +
           std::string(BASH_SERIALS) +
           "_tarn() {\n"
           "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} cmd= i\n"
           "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
           "        case ${COMP_WORDS[i]} in\n"
           "        " +
           valueOptionPattern(globals) +
           ") ((i++)) ;;\n"
           "        " +
           joined(allNames, "|") +
           ") cmd=${COMP_WORDS[i]}; break ;;\n"
           "        esac\n"
           "    done\n"
           "    local globals=\"" +
           words(globals) +
           "\" opts= values=\n"
           "    case $prev in\n" +
           bashValueCases(all) +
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

// Text safe inside a zsh _arguments or _describe item in single quotes.
std::string zshText(std::string text) {
    // Each special character is replaced by a similar one instead of being escaped: "it's [a]: b"
    // becomes "it`s (a); b". A quote left in would end the shell string, and brackets and colons
    // separate the parts of an item.
    for (char &c : text) {
        if (c == '\'' || c == '[' || c == ']' || c == ':') {
            c = c == '[' ? '(' : c == ']' ? ')' : c == ':' ? ';' : '`';
        }
    }
    return text;
}

// The names after which a device is expected, under which the zsh and PowerShell scripts offer
// serials even when no command has been typed yet.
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
    // A single space is the _arguments action for a value that is described but has nothing to
    // offer.
    return option.choices.empty() ? " " : "(" + joined(option.choices, " ") + ")";
}

// One quoted _arguments item per name, such as '--serial[text]:DEVICE:_tarn_serials'. Each begins
// with a backslash and a newline, so the pieces can be appended straight after the command and
// after each other.
std::string zshSpecs(const std::vector<OptionInfo> &options) {
    std::string specs;
    for (const OptionInfo &option : options) {
        if (option.positional) {
            // A positional without fixed words gets no item here; zshScript adds a general file
            // item for it.
            if (!option.choices.empty()) {
                specs += " \\\n        ':" + option.names.front() + ":" + zshAction(option) + "'";
            }
            continue;
        }
        for (const std::string &name : option.names) {
            // The part after the description is left out for a flag, since it would tell zsh to
            // expect a value.
            specs += " \\\n        '" + name + "[" + zshText(option.description) + "]" +
                     (option.value.empty() ? "" : ":" + option.value + ":" + zshAction(option)) +
                     "'";
        }
    }
    return specs;
}

// Assembles the zsh script from two fragments, the described commands and one _arguments call for
// each command.
std::string zshScript(const CLI::App &app) {
    std::vector<CommandInfo> commands = commandsOf(app);
    std::string described;
    std::string cases;
    for (const CommandInfo &command : commands) {
        // Aliases need entries of their own, because the script recognises the command by
        // searching this list for the typed word followed by a colon.
        for (const std::string &name : command.names) {
            described += "        '" + name + ":" + zshText(command.description) + "'\n";
        }
        // The globals are added to each command's items so that they complete after the command
        // too. The file item is left out when the positional has fixed words, which files would
        // otherwise be mixed into.
        cases +=
            "    " + joined(command.names, "|") + ") _arguments" + zshSpecs(command.options) +
            zshSpecs(optionsOf(app)) +
            (positionalChoices(command.options).empty() ? " \\\n        '*:file:_files'" : "") +
            " ;;\n";
    }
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

// A PowerShell array of the dashed names, such as @('-s', '--serial'). No names give @(), which is
// still valid when the script adds arrays together.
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

// Fills the lookup tables of the PowerShell script, which finds the command and its candidates by
// key.
std::string powershellScript(const CLI::App &app) {
    std::string table;
    std::string values;
    std::vector<OptionInfo> all = optionsOf(app);
    for (const CommandInfo &command : commandsOf(app)) {
        // Each alias gets a full entry of its own, since a key lookup has no pattern that could
        // match several names.
        for (const std::string &name : command.names) {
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
            if (!option.positional && !option.choices.empty()) {
                optionValues +=
                    "        '" + name + "' = " + powershellWords(option.choices) + "\n";
            }
        }
    }
    // In the script, $previous is the last word that ends before the cursor; a word still being
    // typed ends at the cursor and so does not count. The branches run from narrow to wide:
    // serials after a device option, an option's fixed values, the command's fixed words, its
    // options, and last the command names. The final filter keeps the candidates that start with
    // the typed text.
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

// A bare "|" would start a new cell, so it is written as "\|".
std::string markdownCell(std::string text) {
    std::string out;
    for (char c : text) {
        out += c == '|' ? std::string("\\|") : std::string(1, c);
    }
    return out;
}

std::string optionCell(const OptionInfo &option) {
    std::string names;
    for (const std::string &name : option.names) {
        names += (names.empty() ? "" : ", ") + name;
    }
    // An optional value is joined directly to the names, as in `--wait[=S]`, and a required one
    // follows a space, as in `--serial DEVICE`. A positional shows only its name.
    std::string value = option.value.empty() || option.positional ? ""
                        : option.value.starts_with("[")           ? option.value
                                                                  : " " + option.value;
    return "`" + names + value + "`";
}

// Lists the app's global options first under "(any)", then a row describing each command followed
// by a row for each of its options. Aliases do not appear.
std::string markdownTable(const CLI::App &app) {
    std::string out = "| command | option | what it does |\n|---|---|---|\n";
    for (const OptionInfo &option : optionsOf(app)) {
        {
            out += "| (any) | " + optionCell(option) + " | " + markdownCell(option.description) +
                   " |\n";
        }
    }
    for (const CommandInfo &command : commandsOf(app)) {
        out += "| `" + command.name + "` | | " + markdownCell(command.description) + " |\n";
        for (const OptionInfo &option : command.options) {
            // Skips the help option that would otherwise repeat under each command. Long names
            // come last in `names`, so the test also catches "-h, --help".
            if (option.names.back() != "--help") {
                out += "| `" + command.name + "` | " + optionCell(option) + " | " +
                       markdownCell(option.description) + " |\n";
            }
        }
    }
    return out;
}

} // namespace

// Any name other than the three shells gives the markdown table, not just "markdown".
int printCompletion(const CLI::App &app, const std::string &shell, bool json) {
    std::string text = shell == "bash"         ? bashScript(app)
                       : shell == "zsh"        ? zshScript(app)
                       : shell == "powershell" ? powershellScript(app)
                                               : markdownTable(app);
    // With JSON the text becomes the "script" field of the shared report and nothing is written to
    // stdout here, so a failed write is reported only on the other path.
    if (json) {
        report().add("script", text);
        return EXIT_OK;
    }
    return writeOut(stdout, text) ? EXIT_OK : EXIT_OUTPUT_FAILED;
}

} // namespace tarn::cli
