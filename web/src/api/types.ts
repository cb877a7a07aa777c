// The answer and body types of the server's routes; every API file and page imports them
// from here. generated.ts holds the records that the server's field tables describe
// (written by tools/tsgen: change the table, never that file), handwritten.ts the rest.
export * from "./generated";
export * from "./handwritten";
