#pragma once

#include <QtGlobal>

// How long one field of a record of the service may be, in UTF-16 code units (a CJK character
// is one). A record holding a longer one is refused like a record holding a value of the wrong
// type: such a field is no name, host, key or link of a real account, and a name of millions of
// characters froze the window where it was shown and filled the preferences where it was kept.
namespace ServiceRecordBounds {

// Every other text of a node, the account and the links. The longest of them are the links, and
// a URL past 2 048 characters is taken by no browser or server reliably; a host name is at most
// 253 characters, a key a few dozen. A value kept as decoded counts as a text when it is one,
// and a list or a map by the UTF-8 bytes of its compact JSON text.
inline constexpr qsizetype kFieldChars = 2048;
// The names the pages show as they came: a node's name, the account's e-mail, name and
// nickname. They wrap over as many lines as they need where they are shown, each line laid out
// anew at every width the page tries, so their length is what the window pays; an e-mail
// address is at most 254 characters (RFC 5321), and a node's name is a short label.
inline constexpr qsizetype kNameChars = 256;
// Nodes in the account's node list. Each one becomes a proxy of the profile the core loads and a
// row of the nodes page; an account holds tens to a few hundred. A list of 10 000 is read, turned
// into a profile and loaded by the core in well under a second; the 132 472 nodes an answer of
// 8 MiB can hold kept 753 MiB while the proxy ran and wrote a profile of 42 MB.
inline constexpr qsizetype kNodes = 10000;
// The sign-in's token, which goes back in every request's header line; servers refuse header
// lines past 8 KiB (nginx's and Apache's defaults), so a longer token could not be used.
inline constexpr qsizetype kTokenChars = 8192;

} // namespace ServiceRecordBounds
