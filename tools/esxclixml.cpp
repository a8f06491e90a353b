/*
 * Builds the XML answer on standard output from small pieces that must be called in document
 * order, as print_esxcli_result does: header, list start, items, list end, footer.
 */
#include "esxclixml.h"

#include <cstdio>

void print_esxcli_header() { std::puts("<?xml version=\"1.0\"?><output xmlns:esxcli=\"foo\">"); }

void print_esxcli_list_begin(const char* type) { std::printf("<list type=\"%s\">\n", type); }

void print_esxcli_item(const char* name, const char* text) {
  std::printf("<%s>", name);
  // Escaping goes character by character, so an ampersand already in the text is escaped too.
  // Quotes pass unchanged, and name is printed as given.
  for (const char* p = text; *p; ++p) {
    switch (*p) {
      case '&': std::fputs("&amp;", stdout); break;
      case '<': std::fputs("&lt;", stdout); break;
      case '>': std::fputs("&gt;", stdout); break;
      default: std::putchar(*p);
    }
  }
  std::printf("</%s>", name);
}

void print_esxcli_list_end() { std::puts("</list>"); }

void print_esxcli_footer() { std::puts("</output>"); }

void print_esxcli_result(const char* first, const char* second, const char* third) {
  print_esxcli_header();
  print_esxcli_list_begin("string");
  print_esxcli_item("string", first);
  if (second) print_esxcli_item("string", second);
  if (third) print_esxcli_item("string", third);
  print_esxcli_list_end();
  print_esxcli_footer();
}
