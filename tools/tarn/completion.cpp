#include "completion.h"

#include <CLI/CLI.hpp>

#include "report.h"
#include "result_codes.h"
#include "session.h"

namespace tarn::cli {

namespace {

struct OptionInfo {
    std::vector<std::string> names; // "-s", "--serial"
    std::string value;              // the value's name, "" for a flag
    std::string description;
    bool positional = false;
};

struct CommandInfo {
    std::string name;
    std::string description;
    std::vector<OptionInfo> options;
};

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
        info.positional = info.names.empty();
        if (info.positional) {
            info.names.push_back(option->get_name());
        }
        info.value = option->get_type_size() == 0 ? std::string() : option->get_type_name();
        info.description = option->get_description();
        options.push_back(info);
    }
    return options;
}

std::vector<CommandInfo> commandsOf(const CLI::App &app) {
    std::vector<CommandInfo> commands;
    for (const CLI::App *sub : app.get_subcommands({})) {
        commands.push_back({sub->get_name(), sub->get_description(), optionsOf(*sub)});
    }
    return commands;
}

bool takesFile(const OptionInfo &option) {
    return option.value == "FILE" || option.value == "DIR";
}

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

std::string fileOptionPattern(const std::vector<OptionInfo> &options) {
    std::string pattern;
    for (const OptionInfo &option : options) {
        if (takesFile(option)) {
            for (const std::string &name : option.names) {
                if (("|" + pattern + "|").find("|" + name + "|") == std::string::npos) {
                    pattern += (pattern.empty() ? "" : "|") + name;
                }
            }
        }
    }
    return pattern.empty() ? "--no-file-option" : pattern;
}

std::string bashScript(const CLI::App &app) {
    std::vector<CommandInfo> commands = commandsOf(app);
    std::vector<OptionInfo> globals = optionsOf(app);
    std::string names;
    std::string cases;
    std::vector<OptionInfo> all = globals;
    for (const CommandInfo &command : commands) {
        names += (names.empty() ? "" : " ") + command.name;
        cases += "        " + command.name + ") opts=\"" + words(command.options) + "\" ;;\n";
        all.insert(all.end(), command.options.begin(), command.options.end());
    }
    std::string names_pattern = names;
    std::replace(names_pattern.begin(), names_pattern.end(), ' ', '|');
    return "# bash completion for tarn: source it, or save it as\n"
           "# /etc/bash_completion.d/tarn. Made by `tarn completion bash`.\n"
           "_tarn() {\n"
           "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} cmd= i\n"
           "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
           "        case ${COMP_WORDS[i]} in\n"
           "        " +
           names_pattern +
           ") cmd=${COMP_WORDS[i]}; break ;;\n"
           "        esac\n"
           "    done\n"
           "    local globals=\"" +
           words(globals) +
           "\" opts=\n"
           "    case $prev in\n"
           "    " +
           fileOptionPattern(all) +
           ") COMPREPLY=($(compgen -f -- \"$cur\")); return ;;\n"
           "    esac\n"
           "    case $cmd in\n" +
           cases + "        '') COMPREPLY=($(compgen -W \"" + names +
           " $globals\" -- \"$cur\")); return ;;\n"
           "    esac\n"
           "    if [[ $cur == -* ]]; then\n"
           "        COMPREPLY=($(compgen -W \"$opts $globals\" -- \"$cur\"))\n"
           "    else\n"
           "        COMPREPLY=($(compgen -f -- \"$cur\"))\n"
           "    fi\n"
           "}\n"
           "complete -F _tarn tarn tarn.exe\n";
}

// Text safe inside a zsh _arguments or _describe item in single quotes.
std::string zshText(std::string text) {
    for (char &c : text) {
        if (c == '\'' || c == '[' || c == ']' || c == ':') {
            c = c == '[' ? '(' : c == ']' ? ')' : c == ':' ? ';' : '`';
        }
    }
    return text;
}

std::string zshSpecs(const std::vector<OptionInfo> &options) {
    std::string specs;
    for (const OptionInfo &option : options) {
        if (option.positional) {
            continue;
        }
        for (const std::string &name : option.names) {
            specs += " \\\n        '" + name + "[" + zshText(option.description) + "]" +
                     (option.value.empty()
                          ? ""
                          : ":" + option.value + ":" + (takesFile(option) ? "_files" : " ")) +
                     "'";
        }
    }
    return specs;
}

std::string zshScript(const CLI::App &app) {
    std::vector<CommandInfo> commands = commandsOf(app);
    std::string described;
    std::string cases;
    for (const CommandInfo &command : commands) {
        described += "        '" + command.name + ":" + zshText(command.description) + "'\n";
        cases += "    " + command.name + ") _arguments" + zshSpecs(command.options) +
                 zshSpecs(optionsOf(app)) + " \\\n        '*:file:_files' ;;\n";
    }
    return "#compdef tarn tarn.exe\n"
           "# zsh completion for tarn: save it as _tarn in a folder of $fpath, or source it\n"
           "# after compinit. Made by `tarn completion zsh`.\n"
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
           "    *) _describe 'command' commands ;;\n"
           "    esac\n"
           "}\n"
           "compdef _tarn tarn tarn.exe\n";
}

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

std::string powershellScript(const CLI::App &app) {
    std::string table;
    for (const CommandInfo &command : commandsOf(app)) {
        table += "        '" + command.name + "' = " + powershellList(command.options) + "\n";
    }
    return "# PowerShell completion for tarn: add it to your $PROFILE, or dot-source it.\n"
           "# Made by `tarn completion powershell`.\n"
           "Register-ArgumentCompleter -Native -CommandName tarn, tarn.exe -ScriptBlock {\n"
           "    param($wordToComplete, $commandAst, $cursorPosition)\n"
           "    $commands = @{\n" +
           table +
           "    }\n"
           "    $globals = " +
           powershellList(optionsOf(app)) +
           "\n"
           "    $words = @($commandAst.CommandElements | ForEach-Object { $_.ToString() })\n"
           "    $command = $words | Where-Object { $commands.ContainsKey($_) } |\n"
           "        Select-Object -First 1\n"
           "    if ($command) { $candidates = $commands[$command] + $globals }\n"
           "    else { $candidates = @($commands.Keys | Sort-Object) + $globals }\n"
           "    $candidates | Where-Object { $_ -like \"$wordToComplete*\" } | ForEach-Object {\n"
           "        [System.Management.Automation.CompletionResult]::new($_, $_, "
           "'ParameterValue', $_)\n"
           "    }\n"
           "}\n";
}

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
    std::string value = option.value.empty() || option.positional ? ""
                        : option.value.starts_with("[")           ? option.value
                                                                  : " " + option.value;
    return "`" + names + value + "`";
}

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
            if (option.names.back() != "--help") {
                out += "| `" + command.name + "` | " + optionCell(option) + " | " +
                       markdownCell(option.description) + " |\n";
            }
        }
    }
    return out;
}

} // namespace

int printCompletion(const CLI::App &app, const std::string &shell, bool json) {
    std::string text = shell == "bash"         ? bashScript(app)
                       : shell == "zsh"        ? zshScript(app)
                       : shell == "powershell" ? powershellScript(app)
                                               : markdownTable(app);
    if (json) {
        report().add("script", text);
        return EXIT_OK;
    }
    return writeOut(stdout, text) ? EXIT_OK : EXIT_OUTPUT_FAILED;
}

} // namespace tarn::cli
