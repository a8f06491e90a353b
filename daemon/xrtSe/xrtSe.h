// The system expansion MIB module: PCI slot and function tables
// (1.3.6.1.4.1.232.1.2.13), the PCIe disk table and overall NVMe condition
// (1.3.6.1.4.1.232.1.2.23) and the USB port table of the dual SD/USB boot
// module (1.3.6.1.4.1.232.1.2.15). Called by the daemon's module table.
#pragma once

// PCI snapshot, slot and function tables, PCIe disk table and scalar.
void init_xrtStdPciTable();
void deinit_xrtStdPciTable();
// The USB port table; followed by the boot module discovery.
void init_xrtSeUSBPortTable();
void netsnmp_arch_usb_init();

// Main-loop jobs (rotation slots 3 and 4); each keeps its own time gate.
int check_nvme_status();
int check_usb_device_events();
