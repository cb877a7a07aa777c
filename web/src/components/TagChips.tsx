// A test's tags as every page shows them: one chip per tag, written with one leading "@"
// whether or not the report kept it, and never broken inside a tag.
export const tagText = (tag: string) => (tag.startsWith("@") ? tag : `@${tag}`);

export function TagChips({ tags, testId }: { tags: string[]; testId?: string }) {
  if (tags.length === 0) return null;
  return (
    <span className="chips">
      {tags.map((tag) => (
        <span key={tag} className="badge tag-chip" data-testid={testId}>
          {tagText(tag)}
        </span>
      ))}
    </span>
  );
}
