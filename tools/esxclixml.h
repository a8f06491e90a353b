// The esxcli XML answer of the plug-ins: one document of one string list per
// answered option, on the buffered standard output.
#pragma once

void print_esxcli_header();
void print_esxcli_list_begin(const char* type);
// <name>text</name>; the text is escaped for XML ("&", "<", ">").
void print_esxcli_item(const char* name, const char* text);
void print_esxcli_list_end();
void print_esxcli_footer();
// One whole document with the first text and, when not null, the second and
// the third (an empty text is an item too).
void print_esxcli_result(const char* first, const char* second = nullptr, const char* third = nullptr);
