// The dual SD/USB boot module: discovery at start from the storage device
// list and the USB device list, its record, the event log read at discovery
// and every 60 s, and traps 1010-1014 for new events.
#pragma once
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>

#include "separse.h"

void netsnmp_arch_usb_init();
int netsnmp_arch_usbport_container_load(netsnmp_container* container);
int check_usb_device_events();
void read_Brennock_error_log();

// The record (null when the boot module was not found).
const BrennockRecord* usb_brennock_record();
