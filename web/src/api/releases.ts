// Releases and the audit trail (Releases, Release). One function per route; answer types go
// to ./types.
export {};
