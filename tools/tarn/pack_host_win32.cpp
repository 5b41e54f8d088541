/*
 * Turns names from the narrow interface into UTF-8 or paths by way of UTF-16, and gives the JSON
 * document a stream of its own. wideFrom and narrowFrom do the converting; the name functions
 * choose the code pages. Characters lost from an argument are found by comparing it with the
 * process's wide command line.
 */
#include <windows.h>

#include <io.h>
#include <shellapi.h>

#include "pack_host.h"
#include "text.h"

namespace tarn::cli {

namespace {

std::wstring wideFrom(UINT codePage, const std::string &text) {
    // The API treats a length of 0 as an error, so empty text returns early. Of the two calls
    // below, the first only counts and the second fills.
    if (text.empty()) {
        return {};
    }
    const int size = static_cast<int>(text.size());
    const int length = MultiByteToWideChar(codePage, 0, text.data(), size, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length > 0 ? length : 0), L'\0');
    if (length > 0) {
        MultiByteToWideChar(codePage, 0, text.data(), size, wide.data(), length);
    }
    return wide;
}

std::string narrowFrom(UINT codePage, const std::wstring &wide) {
    if (wide.empty()) {
        return {};
    }
    const int size = static_cast<int>(wide.size());
    const int length =
        WideCharToMultiByte(codePage, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(length > 0 ? length : 0), '\0');
    if (length > 0) {
        WideCharToMultiByte(codePage, 0, wide.data(), size, text.data(), length, nullptr, nullptr);
    }
    return text;
}

} // namespace

std::string utf8Name(const std::string &narrow) {
    return narrowFrom(CP_UTF8, wideFrom(CP_ACP, narrow));
}

std::string printableName(const std::string &narrow) {
    return printable(utf8Name(narrow));
}

std::filesystem::path hostPath(const std::string &narrow) {
    return wideFrom(CP_ACP, narrow);
}

std::optional<std::string> typedOutsideCodePage(const std::string &narrow) {
    int count = 0;
    LPWSTR *arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    if (arguments == nullptr) {
        return std::nullopt;
    }
    std::optional<std::string> typed;
    for (int i = 1; i < count && !typed; ++i) {
        const std::wstring wide = arguments[i];
        // Repeats the loss the argument suffered: where a character became '?', both narrow texts
        // hold '?' and match, but converting back gives '?' and not the wide original.
        const std::string inCodePage = narrowFrom(CP_ACP, wide);
        // A character the code page lacks does not come back from it (replaced, or best fit).
        if (inCodePage == narrow && wideFrom(CP_ACP, inCodePage) != wide) {
            typed = narrowFrom(CP_UTF8, wide);
        }
    }
    LocalFree(arguments);
    return typed;
}

std::string narrowCodePage() {
    return "the ANSI code page " + std::to_string(GetACP());
}

std::FILE *separateDocumentStream() {
    std::fflush(stdout);
    const int document = _dup(_fileno(stdout));
    if (document < 0) {
        return stdout;
    }
    std::FILE *stream = _fdopen(document, "wb");
    // _dup2 returns 0 on success, unlike POSIX dup2, which returns the descriptor.
    if (stream == nullptr || _dup2(_fileno(stderr), _fileno(stdout)) != 0) {
        if (stream != nullptr) {
            std::fclose(stream);
        } else {
            _close(document);
        }
        return stdout;
    }
    // Code that asks Windows for the output handle, past the C runtime's descriptors, then gets
    // standard error too.
    SetStdHandle(STD_OUTPUT_HANDLE, GetStdHandle(STD_ERROR_HANDLE));
    return stream;
}

} // namespace tarn::cli
