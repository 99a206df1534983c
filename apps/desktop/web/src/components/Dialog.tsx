import * as D from '@radix-ui/react-dialog';
import type { ReactNode } from 'react';

// A modal that cannot be dismissed (escape, outside click, close request) while `locked`.
export function Modal({
  open,
  locked,
  onClose,
  title,
  description,
  children,
  testId,
}: {
  open: boolean;
  locked: boolean;
  onClose(): void;
  title: ReactNode;
  description: ReactNode;
  children?: ReactNode;
  testId?: string;
}) {
  return (
    <D.Root
      open={open}
      onOpenChange={(next) => {
        if (!next && !locked) onClose();
      }}
    >
      <D.Portal>
        <D.Overlay className="fixed inset-0 bg-black/50" />
        <D.Content
          data-testid={testId}
          className="fixed left-1/2 top-1/2 max-h-[90vh] w-[calc(100%-2rem)] max-w-md -translate-x-1/2 -translate-y-1/2 overflow-y-auto border border-border bg-card p-5 text-foreground shadow-lg focus:outline-none"
          onEscapeKeyDown={(e) => locked && e.preventDefault()}
          onPointerDownOutside={(e) => locked && e.preventDefault()}
          onInteractOutside={(e) => locked && e.preventDefault()}
        >
          <D.Title className="font-heading text-lg font-semibold">{title}</D.Title>
          <D.Description asChild>
            <div className="mt-1 text-sm text-muted-foreground">{description}</div>
          </D.Description>
          <div className="mt-4 space-y-3">{children}</div>
        </D.Content>
      </D.Portal>
    </D.Root>
  );
}
