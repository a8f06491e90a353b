// SG_IO disk helpers: ATA commands through ATA PASS-THROUGH (16) for SATA
// disks and SCSI commands for SCSI and SAS disks, on a descriptor opened
// through the device layer. A command counts as done only when the ioctl
// succeeds and the device reports GOOD status (a recovered error included);
// SMART RETURN STATUS reads its answer from the sense data.
#pragma once
#include <cstddef>
#include <cstdint>

// SATA. Buffers returned are new (free them with free).
bool read_sata_identify(int fd, uint8_t id[512]);  // IDENTIFY DEVICE data; false on failure
char* get_sata_Diskrev(int fd);           // 8 characters and NUL; null on failure
uint64_t get_sata_capacity(int fd);       // bytes (48-bit sector count x logical sector size); 0 on failure
uint8_t* read_sata_devstat_page(int fd, int page);  // 512 bytes of Device Statistics page; null on failure
int get_sata_power_on_hours(int fd);      // -1 on failure
int get_sata_endurance_used(int fd);      // percent; 255 on failure
uint8_t* get_sata_temperature_stats(int fd);  // Device Statistics page 5
void start_sata_sct_temp_history(int fd);
uint8_t* get_sata_sct_data(int fd);       // 512 bytes; null on failure
uint8_t* get_sata_sct_stat(int fd);       // 512 bytes; null on failure
int get_sata_health(int fd);              // 1 ok, 0 threshold exceeded, 2 check failed, -1 otherwise

// Decoders of the answers: IDENTIFY DEVICE data (512 bytes) and the sense
// data of SMART RETURN STATUS (as get_sata_health reads it).
void sata_identify_revision(const uint8_t id[512], char out[9]);
uint64_t sata_identify_capacity(const uint8_t id[512]);
int sata_smart_status(const uint8_t* sense, int senseLen);

// SCSI.
int get_scsi_temperature(int fd);         // degrees, -1 when none
int get_scsi_ie_code(int fd);             // additional sense code << 8 | qualifier, -1 when none
uint8_t* get_scsi_temperature_page(int fd, int* length);  // header and page; length out
int get_scsi_endurance_used(int fd);      // percent, 255 when not reported, -1 on failure
int get_scsi_power_on_hours(int fd);      // -1 on failure
int get_scsi_rotation_rate(int fd);       // 0 on failure
int is_scsi_nonrotating(int fd);
uint8_t* get_scsi_inquiry(int fd, int* length);  // standard INQUIRY data; length out
uint64_t get_scsi_capacity(int fd);       // bytes; 0 on failure
// Opens the disk node itself. 0 with the serial in out (cut to outSize), 1 otherwise.
int get_scsi_serial(const char* path, char* out, size_t outSize);
// 1 with vendor (9 bytes), product (17) and revision (5) filled, 0 on failure.
int get_scsi_identity(const char* path, char* vendor, char* product, char* revision);

// Texts of a standard INQUIRY buffer (new, free them): leading blanks skipped,
// trailing blanks and NULs dropped; the fields beyond length are empty.
char* inquiry_vendor_text(const uint8_t* inquiry, int length);
char* inquiry_product_text(const uint8_t* inquiry, int length);
char* inquiry_revision_text(const uint8_t* inquiry, int length, int n);
char* inquiry_vendor_specific_text(const uint8_t* inquiry, int length);
int inquiry_device_type(const uint8_t* inquiry, int length);
