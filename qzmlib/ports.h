// The daemon's port numbers: the services database first, then a number.
#ifndef QZMLIB_PORTS_H
#define QZMLIB_PORTS_H

// The port of service `name` over `proto` (host order); else the decimal
// number at the start of name; else default_port_number.
int get_port(const char *name, const char *proto, int default_port_number);
int get_qzm_udp_port(void);  // "qzm-5"/udp, default 1195
int get_qzm_tcp_port(void);  // "qzm-5"/tcp, default 1195

#endif
