// vandrel tests: whether --xml already reads a lone CR as a line end (in the output and in
// the notes' line numbers) and an XML declaration spread over more than one line. The
// documents that need it, in the corpus and from the fuzz generator, are left out while it
// is false.
#pragma once

inline constexpr bool XmlLineRulesRead = false;
