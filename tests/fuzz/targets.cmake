# The fuzz targets (FERROVEL_FUZZ; see cmake/Fuzz.cmake), one per parser of
# outside input. Each NAME has tests/fuzz/NAME_fuzz.cpp and a seed corpus in
# tests/fuzz/corpus/NAME.
ferrovel_fuzz_target(flags DEPS ferrovel_support ferrovel_semver)          # flags, Go quoting, semver
ferrovel_fuzz_target(updatesig DEPS ferrovel_updatesig)                    # the signature file
ferrovel_fuzz_target(json DEPS ferrovel_ferrovel)                          # JSON, configuration, tunnel list, RFC 3339
ferrovel_fuzz_target(replies DEPS ferrovel_control)                        # Go-rules field readers, server replies
ferrovel_fuzz_target(hostkeys DEPS ferrovel_transport)                     # known_hosts, authorized keys, key blobs
ferrovel_fuzz_target(privkey DEPS ferrovel_tls)                            # private keys, stored certificates
ferrovel_fuzz_target(linesplitter DEPS ferrovel_control)                   # the event stream's lines
ferrovel_fuzz_target(statichttp DEPS ferrovel_http_static)                 # target, Range, dates, conditions
ferrovel_fuzz_target(access DEPS ferrovel_http_proxy)                      # Authorization, Basic credentials
ferrovel_fuzz_target(templates DEPS ferrovel_http_proxy)                   # header templates, forwarding
ferrovel_fuzz_target(http1 DEPS ferrovel_http)                             # HTTP/1.1 request heads and bodies
ferrovel_fuzz_target(http2 DEPS ferrovel_http)                             # HTTP/2 frames
ferrovel_fuzz_target(acme DEPS ferrovel_tls)                               # ACME replies, Retry-After
ferrovel_fuzz_target(certstore DEPS ferrovel_tls)                          # stored certificates, the account file
